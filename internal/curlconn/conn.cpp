/*
 * Adds the connection's easy handle to its own multi handle, then loops. Each pass performs, looks
 * for a DONE message for that handle, stops if the context has ended, and otherwise polls for up
 * to one second. Once added, the handle is removed afterwards in every case, so the pair can be
 * reused.
 */
#include "curlconn/conn.h"

#include <mutex>

namespace corvane::curlconn {

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Outcome perform(const Context& ctx, Conn& c) {
  CURL* e = c.easy.get();
  CURLM* m = c.multi.get();
  Outcome out;
  if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
    out.multiFailure = mc;
    return out;
  }
  {
    // Cancellation and the context's deadline wake the poll below at once.
    CancelHook hook = ctx.onCancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        out.multiFailure = mc;
        break;
      }
      bool finished = false;
      int left = 0;
      // Drains every queued message; only DONE for this easy handle sets the result.
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          out.result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.done()) {
        out.aborted = true;
        break;
      }
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        out.multiFailure = mc;
        break;
      }
    }
  }
  curl_multi_remove_handle(m, e);
  return out;
}

}  // namespace corvane::curlconn
