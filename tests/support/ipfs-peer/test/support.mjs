// Helpers for the peer's own tests: start a peer in a fresh repository (as
// the daemon prepares one), call its RPC with streamed multipart bodies, and
// build the recorded vectors' inputs.
import { spawn, execFile } from 'node:child_process'
import { createCipheriv, createHash } from 'node:crypto'
import * as fs from 'node:fs'
import * as http from 'node:http'
import * as os from 'node:os'
import * as path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'

export const PEER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'ipfs')
const run = promisify(execFile)

export function tempDir () {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-peer-'))
}

export async function ipfs (repo, ...args) {
  return run(PEER, ['--repo-dir', repo, ...args], { timeout: 30000 })
}

// Prepares a repository the way the daemon prepares a fresh one.
export async function prepare (repo) {
  await ipfs(repo, 'init', '--profile=lowpower')
  await ipfs(repo, 'config', '--json', 'Addresses.Swarm', '["/ip4/0.0.0.0/tcp/0","/ip4/0.0.0.0/udp/0/quic-v1"]')
  await ipfs(repo, 'config', 'Addresses.Gateway', '/ip4/127.0.0.1/tcp/0')
  await ipfs(repo, 'config', 'Addresses.API', '/ip4/127.0.0.1/tcp/0')
}

// A running daemon: resolves once it printed its ready line.
export async function startDaemon (repo) {
  const started = Date.now()
  const child = spawn(PEER, ['--repo-dir', repo, 'daemon', '--enable-gc'], { stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  child.stderr.on('data', d => { err += d })
  await new Promise((resolve, reject) => {
    child.stdout.on('data', d => {
      out += d
      if (out.includes('Daemon is ready\n')) resolve()
    })
    child.on('exit', code => reject(new Error(`daemon exited with ${code}: ${err}`)))
  })
  const api = /RPC API server listening on \/ip4\/127\.0\.0\.1\/tcp\/(\d+)/.exec(out)[1]
  const peer = new Peer(repo, child, Number(api))
  peer.startMillis = Date.now() - started
  return peer
}

export async function startPeer () {
  const repo = tempDir()
  await prepare(repo)
  return startDaemon(repo)
}

export class Peer {
  constructor (repo, child, port) {
    this.repo = repo
    this.child = child
    this.port = port
    this.exited = new Promise(resolve => child.on('exit', resolve))
  }

  // One RPC call; body is an async iterable of Buffers (sent as it is
  // produced) with its content type, or nothing.
  call (command, query = [], body = null, signal = undefined) {
    const qs = new URLSearchParams(query).toString()
    return new Promise((resolve, reject) => {
      const req = http.request({
        signal,
        host: '127.0.0.1',
        port: this.port,
        method: 'POST',
        path: `/api/v0/${command}${qs ? '?' + qs : ''}`,
        headers: body ? { 'Content-Type': body.type } : {}
      }, res => {
        const chunks = []
        res.on('data', c => chunks.push(c))
        res.on('end', () => {
          const text = Buffer.concat(chunks)
          resolve({
            status: res.statusCode,
            headers: res.headers,
            trailers: res.trailers,
            body: text,
            json: () => JSON.parse(text.toString()),
            lines: () => text.toString().split('\n').filter(l => l !== '').map(l => JSON.parse(l))
          })
        })
        res.on('error', reject)
      })
      req.on('error', reject)
      if (!body) { req.end(); return }
      ;(async () => {
        for await (const chunk of body.stream) {
          if (!req.write(chunk)) await new Promise(resolve => req.once('drain', resolve))
        }
        req.end()
      })().catch(err => req.destroy(err))
    })
  }

  async control (what, value) {
    return new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: this.port, method: value === undefined ? 'GET' : 'POST', path: `/test/v0/${what}` }, res => {
        let t = ''
        res.on('data', d => { t += d })
        res.on('end', () => resolve(JSON.parse(t)))
      })
      req.on('error', reject)
      req.end(value === undefined ? undefined : JSON.stringify(value))
    })
  }

  async id () {
    const r = await this.call('id')
    return r.json()
  }

  async stop () {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM')
    return this.exited
  }
}

// A multipart body in the form the daemon writes: parts named "file",
// filenames escaped as URL query components, folders typed
// application/x-directory.
export function multipart (entries) {
  const boundary = 'corvane' + createHash('sha256').update(String(Math.random())).digest('hex').slice(0, 24)
  async function * stream () {
    for (const e of entries) {
      const name = encodeURIComponent(e.name).replace(/%20/g, '+')
      const type = e.dir ? 'application/x-directory' : 'application/octet-stream'
      yield Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\nContent-Type: ${type}\r\n\r\n`)
      if (!e.dir) {
        if (e.content instanceof Uint8Array || typeof e.content === 'string') yield Buffer.from(e.content)
        else for await (const c of e.content) yield c
      }
      yield Buffer.from('\r\n')
    }
    yield Buffer.from(`--${boundary}--\r\n`)
  }
  return { type: `multipart/form-data; boundary=${boundary}`, stream: stream() }
}

// n bytes of the ChaCha20 keystream: key = SHA-256 of the seed, zero nonce,
// block counter 0.
export async function * chacha (seed, n) {
  const key = createHash('sha256').update(seed).digest()
  const cipher = createCipheriv('chacha20', key, Buffer.alloc(16))
  const zeros = Buffer.alloc(1 << 20)
  for (let left = n; left > 0; left -= zeros.length) {
    yield cipher.update(left >= zeros.length ? zeros : zeros.subarray(0, left))
  }
}

export const PROFILES = {
  publishing: { 'cid-version': '1', 'raw-leaves': 'true', chunker: 'size-262144', hash: 'sha2-256' },
  'v0-2015': { 'cid-version': '0', 'raw-leaves': 'false', chunker: 'size-262144', hash: 'sha2-256' },
  'v1-2025': { 'cid-version': '1', 'raw-leaves': 'true', chunker: 'size-1048576', hash: 'sha2-256', 'max-file-links': '1024' }
}

// The multipart entries of one vector's input, and the name it is added as.
export function vectorEntries (input) {
  if ('file' in input) return [{ name: 'input', content: input.file }]
  if ('file_chacha' in input) return [{ name: 'input', content: chacha(input.file_chacha.seed, input.file_chacha.size) }]
  const entries = [{ name: input.folder, dir: true }]
  for (const name of Object.keys(input.files).sort()) entries.push({ name: `${input.folder}/${name}`, content: input.files[name] })
  return entries
}
