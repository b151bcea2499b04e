// Drives corvane-mcp with the official MCP TypeScript SDK client over
// stdio, against a running corvaned whose one source is a manifest
// collection: every protocol version, the tool list, and an acquisition
// from the first look to files that are complete.
//
//   node flow.mjs <corvane-mcp> <data dir> <corvane> <file names, comma-separated>
//
// Exits 0 when everything held; otherwise prints what did not and exits 1.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';

const [mcpBin, dataDir, cliBin, namesArg] = process.argv.slice(2);
const fileNames = namesArg.split(',');

const TOOLS = [
  'list_sources', 'get_scope_status', 'search_collection', 'list_entries', 'inspect_items', 'prepare_scope',
  'create_selection', 'estimate_acquisition', 'request_action_approval', 'submit_acquisition', 'get_goal_status',
  'cancel_goal', 'get_share_link',
];
const READ_ONLY = new Set([
  'list_sources', 'get_scope_status', 'search_collection', 'list_entries', 'inspect_items', 'get_goal_status',
  'get_share_link',
]);

// The SDK client always asks for its newest version; this transport puts
// the version under test into the initialize request and records the one
// the server answered.
class VersionTransport {
  constructor(inner, version) {
    this.inner = inner;
    this.version = version;
    this.negotiated = undefined;
  }
  async start() {
    this.inner.onmessage = (m) => this.onmessage?.(m);
    this.inner.onclose = () => this.onclose?.();
    this.inner.onerror = (e) => this.onerror?.(e);
    await this.inner.start();
  }
  async send(message, options) {
    if (message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: this.version } };
    }
    await this.inner.send(message, options);
  }
  async close() { await this.inner.close(); }
  setProtocolVersion(v) { this.negotiated = v; }
}

function serverTransport() {
  return new StdioClientTransport({ command: mcpBin, args: ['-data', dataDir], stderr: 'inherit' });
}

// The same request straight to the daemon, for comparing bytes.
function engineGet(path) {
  const ep = JSON.parse(readFileSync(`${dataDir}/engine.json`, 'utf8'));
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: ep.port, path, method: 'GET',
      headers: { Authorization: `Bearer ${ep.token}` } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function call(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1, `${name}: one content item`);
  assert.equal(r.content[0].type, 'text');
  return { isError: r.isError === true, text: r.content[0].text };
}

async function ok(client, name, args) {
  const r = await call(client, name, args);
  assert.equal(r.isError, false, `${name} ${JSON.stringify(args)}: ${r.text}`);
  return JSON.parse(r.text);
}

async function versions() {
  const cases = [
    ['2024-11-05', '2024-11-05'], ['2025-03-26', '2025-03-26'], ['2025-06-18', '2025-06-18'],
    ['2025-11-25', '2025-11-25'], ['2031-01-01', '2025-06-18'],
  ];
  for (const [asked, want] of cases) {
    const transport = new VersionTransport(serverTransport(), asked);
    const client = new Client({ name: 'corvane-test', version: '1.0.0' });
    await client.connect(transport);
    assert.equal(transport.negotiated, want, `asked for ${asked}`);
    assert.deepEqual(client.getServerVersion(), { name: 'corvane', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.ok(client.getInstructions().startsWith(
      'Corvane exposes attached Internet collections as ordinary files.\n\nWork in this order:\n'));
    await client.ping();
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS);
    for (const t of tools) {
      assert.ok(t.title && t.description, t.name);
      assert.equal(t.inputSchema.type, 'object', t.name);
      if (READ_ONLY.has(t.name)) assert.deepEqual(t.annotations, { readOnlyHint: true }, t.name);
      else assert.equal(t.annotations, undefined, t.name);
    }
    await client.close();
    console.log(`version ${asked}: answered ${transport.negotiated}`);
  }
}

// Bytes no client library would send, written straight to the server's
// standard input under a connected SDK client: each is answered as JSON-RPC
// requires (the client reports those answers as errors of its own, since
// no request of its own is waiting for them), and the client's next
// requests are served as usual.
async function garbage() {
  const transport = serverTransport();
  const client = new Client({ name: 'corvane-test', version: '1.0.0' });
  await client.connect(transport);
  const errors = [];
  client.onerror = (e) => errors.push(String(e));
  const stdin = transport._process.stdin; // the SDK offers no way to send raw bytes
  stdin.write('hello\n');
  stdin.write('{"jsonrpc":"2.0","id":"g1","method":["ping"]}\n');
  stdin.write(`{"jsonrpc":"2.0","id":"g2","method":"ping","params":{"pad":"${'x'.repeat(5 << 20)}"}}\n`);
  stdin.write('{"jsonrpc":"2.0","id":"g3","method":"notifications/initialized"}\n');
  await client.ping();
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOLS);
  assert.equal(errors.length, 4, errors.join('\n'));
  assert.match(errors[1], /unknown message ID.*"id":"g1".*-32600/, errors[1]);
  assert.match(errors[3], /unknown message ID.*"id":"g3","result":\{\}/, errors[3]);
  await client.close();
  console.log('garbage: answered, still serving');
}

async function flow() {
  const client = new Client({ name: 'corvane-test', version: '1.0.0' });
  await client.connect(serverTransport());

  // 1. What is attached, byte for byte what the engine says.
  const sources = await call(client, 'list_sources');
  assert.equal(sources.isError, false, sources.text);
  assert.equal(sources.text, (await engineGet('/v1/sources')).body);
  const [source] = JSON.parse(sources.text);
  assert.equal(source.state, 'prepared', sources.text);
  const status = await ok(client, 'get_scope_status');
  assert.ok(status, 'status');

  // 2. Search: entry IDs come from the engine, names are data.
  const q = `/v1/search?q=disk&source=${source.source_id}`;
  const search = await call(client, 'search_collection', { query: 'disk', source_id: source.source_id });
  assert.equal(search.isError, false, search.text);
  assert.equal(search.text, (await engineGet(q)).body);
  const hits = JSON.parse(search.text).hits;
  const names = hits.map((h) => h.name).sort();
  assert.deepEqual(names, fileNames.filter((n) => n.includes('disk')).sort(), search.text);
  const ids = hits.map((h) => h.entry_id);

  const inspected = await ok(client, 'inspect_items', { entry_ids: [ids[0], 'ent-000000000000000000000000'] });
  assert.equal(inspected.length, 2);
  assert.equal(inspected[0].entry_id, ids[0]);
  assert.deepEqual(inspected[1], { entry_id: 'ent-000000000000000000000000', error: 'unknown' });

  // 3. Select (a made-up ID is rejected and reported), estimate, ask.
  const selection = await ok(client, 'create_selection',
    { entry_ids: [...ids, 'ent-000000000000000000000000'], note: 'the disks' });
  assert.deepEqual(selection.rejected_entry_ids, ['ent-000000000000000000000000'], JSON.stringify(selection));
  const plan = await ok(client, 'estimate_acquisition', { selection_id: selection.selection_id });
  assert.equal(plan.status, 'awaiting_authorization', JSON.stringify(plan));
  const approval = await ok(client, 'request_action_approval',
    { plan_id: plan.plan_id, reason: 'Download the two disks you asked for.' });
  assert.equal(approval.state, 'pending', JSON.stringify(approval));
  assert.equal(approval.client, 'mcp');

  // Nothing runs before the person approves.
  const early = await call(client, 'submit_acquisition', { plan_id: plan.plan_id });
  assert.equal(early.isError, true, early.text);
  assert.equal(JSON.parse(early.text).code, 'conflict', early.text);

  // 4. The person approves with the command-line client.
  execFileSync(cliBin, ['-data', dataDir, 'approve', plan.plan_id], { stdio: ['ignore', 'ignore', 'inherit'] });

  // 5. Submit (twice: one job) and follow the job to the end.
  const goal = await ok(client, 'submit_acquisition', { plan_id: plan.plan_id });
  const again = await ok(client, 'submit_acquisition', { plan_id: plan.plan_id });
  assert.equal(again.goal_id, goal.goal_id);
  let done;
  for (let i = 0; i < 600; i++) {
    const g = await call(client, 'get_goal_status', { goal_id: goal.goal_id });
    assert.equal(g.isError, false, g.text);
    done = JSON.parse(g.text);
    if (['completed', 'partially_completed', 'failed', 'canceled'].includes(done.state)) {
      // A closed goal no longer changes: the tool's answer is the engine's, unchanged.
      assert.equal(g.text, (await engineGet(`/v1/goals/${goal.goal_id}`)).body);
      break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(done.state, 'completed', JSON.stringify(done));
  assert.equal(done.members.length, ids.length);
  for (const m of done.members) assert.equal(m.state, 'completed_locally', JSON.stringify(m));

  const unknown = await call(client, 'get_goal_status', { goal_id: 'goal-nope' });
  assert.equal(unknown.isError, true);
  assert.equal(JSON.parse(unknown.text).code, 'not_found', unknown.text);
  await client.close();
  console.log(`flow: goal ${done.goal_id} ${done.state}`);
}

try {
  await versions();
  await garbage();
  await flow();
} catch (e) {
  console.error(e);
  process.exit(1);
}
