// A real IPFS peer for Corvane's tests. It answers the Go IPFS node's command
// line and HTTP RPC where Corvane relies on them (same paths, query
// parameters, answer shapes, status codes and error texts), keeps its
// repository, keys and blocks in the repository folder, and talks to other
// peers over libp2p (TCP, Noise, Yamux, Bitswap, a private kad-dht) on
// loopback only: no bootstrap peers, no mDNS, no relay, no public DHT.
// Content IDs come from the importer with the Go node's import parameters.
import { createServer } from 'node:http'
import * as fs from 'node:fs'
import * as path from 'node:path'
import { once } from 'node:events'
import { CID } from 'multiformats/cid'
import { base36 } from 'multiformats/bases/base36'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'

// Modules only the daemon uses, loaded when it starts: the command line
// stays quick.
let Busboy, importer, fixedSize, balanced, exporter, UnixFS, dagPb, multiaddr
async function loadDaemonModules () {
  ({ default: Busboy } = await import('busboy'))
  ;({ importer } = await import('ipfs-unixfs-importer'))
  ;({ fixedSize } = await import('ipfs-unixfs-importer/chunker'))
  ;({ balanced } = await import('ipfs-unixfs-importer/layout'))
  ;({ exporter } = await import('ipfs-unixfs-exporter'))
  ;({ UnixFS } = await import('ipfs-unixfs'))
  dagPb = await import('@ipld/dag-pb')
  ;({ multiaddr } = await import('@multiformats/multiaddr'))
}

const DAG_PB = 0x70
const AGENT = 'corvane-test-peer/0.1'

// ---------------------------------------------------------------------------
// Repository

function repoDir (flags) {
  return flags['repo-dir'] ?? process.env.IPFS_PATH ?? path.join(process.env.HOME ?? '/', '.ipfs')
}

class Fail extends Error {
  constructor (message, code = 0) { super(message); this.code = code }
}

function readConfig (repo) {
  const file = path.join(repo, 'config')
  let text
  try { text = fs.readFileSync(file, 'utf8') } catch (err) {
    if (err.code === 'ENOENT') throw new Fail(`no IPFS repo found in ${repo}.\nplease run: 'ipfs init'`)
    throw err
  }
  return JSON.parse(text)
}

function writeConfig (repo, cfg) {
  const file = path.join(repo, 'config')
  const tmp = file + '.tmp'
  fs.writeFileSync(tmp, JSON.stringify(cfg, null, 2) + '\n', { mode: 0o600 })
  fs.renameSync(tmp, file)
}

function getKey (cfg, key) {
  let v = cfg
  for (const part of key.split('.')) {
    if (v === null || typeof v !== 'object' || !(part in v)) {
      throw new Fail(`failed to get config value: key has no attribute ${part}`)
    }
    v = v[part]
  }
  return v
}

function setKey (cfg, key, value) {
  const parts = key.split('.')
  let v = cfg
  for (const part of parts.slice(0, -1)) {
    if (v[part] === null || typeof v[part] !== 'object') v[part] = {}
    v = v[part]
  }
  v[parts[parts.length - 1]] = value
}

function defaultConfig (peerId, privKey) {
  return {
    Identity: { PeerID: peerId, PrivKey: privKey },
    Addresses: {
      API: '/ip4/127.0.0.1/tcp/5001',
      Gateway: '/ip4/127.0.0.1/tcp/8080',
      Swarm: ['/ip4/127.0.0.1/tcp/4001'],
      Announce: [],
      NoAnnounce: []
    },
    Bootstrap: [],
    Discovery: { MDNS: { Enabled: false } },
    Datastore: { StorageMax: '10GB', GCPeriod: '1h' },
    Routing: { Type: 'dht', AcceleratedDHTClient: false },
    Experimental: { FilestoreEnabled: false },
    Bitswap: { ServerEnabled: true },
    Provide: { Enabled: true },
    Swarm: { RelayClient: { Enabled: false }, RelayService: { Enabled: false } }
  }
}

// The daemon holding the repository, when one is running: its PID is in
// repo.lock while it lives.
function lockHolder (repo) {
  try {
    const pid = Number(fs.readFileSync(path.join(repo, 'repo.lock'), 'utf8').trim())
    if (pid > 0) { process.kill(pid, 0); return pid }
  } catch {}
  return 0
}

// ---------------------------------------------------------------------------
// Command line

function parseArgs (argv) {
  const flags = {}
  const args = []
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--') { args.push(...argv.slice(i + 1)); break }
    if (a.startsWith('--') || (a.startsWith('-') && a.length > 1 && !/^-\d/.test(a))) {
      const body = a.replace(/^--?/, '')
      const eq = body.indexOf('=')
      if (eq >= 0) { flags[body.slice(0, eq)] = body.slice(eq + 1); continue }
      // Flags that take a value as the next word.
      if (['repo-dir', 'profile', 'key', 'lifetime', 'ttl', 'type', 'api'].includes(body) && i + 1 < argv.length) {
        flags[body] = argv[++i]
        continue
      }
      flags[body] = true
      continue
    }
    args.push(a)
  }
  return { flags, args }
}

export async function main (argv) {
  const { flags, args } = parseArgs(argv)
  const repo = repoDir(flags)
  try {
    switch (args[0]) {
      case 'init': return await cmdInit(repo, flags)
      case 'config': return cmdConfig(repo, flags, args.slice(1))
      case 'daemon': return await cmdDaemon(repo, flags)
      case 'key': return await cmdKey(repo, flags, args.slice(1))
      case 'name': return await cmdName(repo, flags, args.slice(1))
      case 'shutdown': return await cmdShutdown(repo)
      case 'id': process.stdout.write(readConfig(repo).Identity.PeerID + '\n'); return 0
      default:
        process.stderr.write(`Error: unknown command ${JSON.stringify(args[0] ?? '')}\n`)
        return 1
    }
  } catch (err) {
    process.stderr.write(`Error: ${err.message}\n`)
    return 1
  }
}

async function cmdInit (repo, flags) {
  if (fs.existsSync(path.join(repo, 'config'))) {
    throw new Fail('ipfs configuration file already exists!\nReinitializing would overwrite your keys')
  }
  fs.mkdirSync(repo, { recursive: true, mode: 0o700 })
  const key = await generateKeyPair('Ed25519')
  const id = peerIdFromPrivateKey(key).toString()
  const cfg = defaultConfig(id, Buffer.from(privateKeyToProtobuf(key)).toString('base64'))
  if (flags.profile === 'lowpower') cfg.Routing.Type = 'dhtclient'
  for (const d of ['blocks', 'datastore', 'keystore']) fs.mkdirSync(path.join(repo, d), { recursive: true, mode: 0o700 })
  writeConfig(repo, cfg)
  process.stdout.write(`generating ED25519 keypair...done\npeer identity: ${id}\ninitializing IPFS node at ${repo}\n`)
  return 0
}

function cmdConfig (repo, flags, args) {
  const cfg = readConfig(repo)
  if (args.length === 0) throw new Fail('argument "key" is required')
  const [key, value] = args
  if (value === undefined) {
    const v = getKey(cfg, key)
    process.stdout.write((typeof v === 'string' ? v : JSON.stringify(v, null, 2)) + '\n')
    return 0
  }
  setKey(cfg, key, parseConfigValue(value, flags.json === true || flags.json === 'true', flags.bool === true || flags.bool === 'true'))
  writeConfig(repo, cfg)
  return 0
}

function parseConfigValue (value, json, bool) {
  if (json) {
    try { return JSON.parse(value) } catch { throw new Fail(`failed to unmarshal json. invalid character in ${value}`) }
  }
  if (bool) {
    if (value !== 'true' && value !== 'false') throw new Fail(`failed to parse bool value: ${value}`)
    return value === 'true'
  }
  return value
}

async function cmdKey (repo, flags, args) {
  if (args[0] !== 'gen') throw new Fail(`unknown key command ${JSON.stringify(args[0] ?? '')}`)
  const name = args[1]
  if (!name) throw new Fail('argument "name" is required')
  if (name === 'self') throw new Fail("cannot create key with name 'self'")
  readConfig(repo)
  const dir = path.join(repo, 'keystore')
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 })
  const file = path.join(dir, name)
  if (fs.existsSync(file)) throw new Fail(`key by that name already exists, refusing to overwrite`)
  const key = await generateKeyPair('Ed25519')
  fs.writeFileSync(file, privateKeyToProtobuf(key), { mode: 0o600 })
  process.stdout.write(peerIdFromPrivateKey(key).toCID().toString(base36) + '\n')
  return 0
}

function parseDuration (text) {
  const m = /^(\d+)(h|m|s)$/.exec(text ?? '')
  return m ? Number(m[1]) * { h: 3600, m: 60, s: 1 }[m[2]] : NaN
}

async function cmdName (repo, flags, args) {
  if (args[0] !== 'publish') throw new Fail(`unknown name command ${JSON.stringify(args[0] ?? '')}`)
  const target = args[1]
  if (!target) throw new Fail('argument "ipfs-path" is required')
  const cfg = readConfig(repo)
  if (!lockHolder(repo) && flags['allow-offline'] !== true) {
    throw new Fail('can\'t publish while offline: pass `--allow-offline` to override')
  }
  const m = /^\/ipfs\/([^/]+)/.exec(target)
  if (!m) throw new Fail(`invalid path ${JSON.stringify(target)}`)
  try { CID.parse(m[1]) } catch (err) { throw new Fail(`invalid path ${JSON.stringify(target)}: ${err.message}`) }
  const keyName = flags.key ?? 'self'
  let name
  if (keyName === 'self') {
    name = peerIdFromString(cfg.Identity.PeerID).toCID().toString(base36)
  } else {
    let bytes
    try { bytes = fs.readFileSync(path.join(repo, 'keystore', keyName)) } catch { throw new Fail('no key by the given name was found') }
    name = peerIdFromPrivateKey(privateKeyFromProtobuf(bytes)).toCID().toString(base36)
  }
  for (const [flag, text] of [['lifetime', flags.lifetime ?? '48h'], ['ttl', flags.ttl ?? '1h']]) {
    if (Number.isNaN(parseDuration(text))) throw new Fail(`error parsing ${flag}: invalid duration ${JSON.stringify(text)}`)
  }
  const dir = path.join(repo, 'ipns')
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 })
  fs.writeFileSync(path.join(dir, keyName + '.json'), JSON.stringify({ Name: name, Value: target, Lifetime: flags.lifetime ?? '48h', TTL: flags.ttl ?? '1h', PublishedAt: new Date().toISOString() }) + '\n')
  process.stdout.write(`Published to ${name}: ${target}\n`)
  return 0
}

async function cmdShutdown (repo) {
  const api = fs.readFileSync(path.join(repo, 'api'), 'utf8').trim()
  const m = /^\/ip4\/([^/]+)\/tcp\/(\d+)/.exec(api)
  if (!m) throw new Fail(`invalid API address ${api}`)
  const res = await fetch(`http://${m[1]}:${m[2]}/api/v0/shutdown`, { method: 'POST' })
  await res.arrayBuffer()
  if (res.status !== 200) throw new Fail(`shutdown answered ${res.status}`)
  return 0
}

// ---------------------------------------------------------------------------
// Daemon

function loopbackTCP (addr, fallbackPort) {
  // Every listening address is moved to 127.0.0.1: the peer never listens
  // beyond loopback, whatever the configuration names.
  const m = /^\/ip4\/[^/]+\/tcp\/(\d+)/.exec(addr ?? '')
  return { host: '127.0.0.1', port: m ? Number(m[1]) : fallbackPort }
}

function isLoopback (ma) {
  const s = ma.toString()
  return /^\/ip4\/127\./.test(s) || /^\/ip6\/::1\//.test(s)
}

async function cmdDaemon (repo, flags) {
  const cfg = readConfig(repo)
  const holder = lockHolder(repo)
  if (holder) throw new Fail(`someone else has the lock`)
  fs.writeFileSync(path.join(repo, 'repo.lock'), String(process.pid))
  const node = new Node(repo, cfg, flags)
  const stop = async () => {
    if (node.stopping) return
    await node.stop()
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  // The UnixFS exporter leaves the promise of a walk it runs ahead of a
  // range unhandled; when the range's reader leaves, that walk is aborted.
  // A reader leaving is ordinary for the node: anything else still ends it.
  process.on('unhandledRejection', (err) => {
    if (err?.name === 'AbortError') return
    throw err
  })
  node.onShutdown = stop
  try {
    await node.start()
  } catch (err) {
    try { fs.unlinkSync(path.join(repo, 'repo.lock')) } catch {}
    throw err
  }
  process.stdout.write('Daemon is ready\n')
  await new Promise(() => {})
}

// A router that answers nothing: Helia's block requests then never start a
// provider lookup on their own (with the DHT as Helia's router they did, and
// fetches stalled for good when the providing peer refused further streams).
// Provider records go through the DHT directly, from the RPC commands.
const quietRouter = {
  name: 'libp2p-router',
  async provide () {},
  async cancelReprovide () {},
  async * findProviders () {},
  async put () {},
  async get () { throw Object.assign(new Error('not found'), { name: 'NotFoundError' }) },
  async findPeer () { throw Object.assign(new Error('not found'), { name: 'NotFoundError' }) },
  async * getClosestPeers () {}
}

class Node {
  constructor (repo, cfg, flags) {
    this.repo = repo
    this.cfg = cfg
    this.flags = flags
    this.counts = {}
    this.faults = {}
    this.stopping = false
    this.sockets = new Set()
  }

  async start () {
    await loadDaemonModules()
    const { FsBlockstore } = await import('blockstore-fs')
    const { FsDatastore } = await import('datastore-fs')
    // The Helia class itself: the package's entry also loads its HTTP
    // gateway client and the default libp2p stack (WebRTC, relays, public
    // routers), which this peer never uses and which took most of its
    // start-up time.
    const { Helia } = await import(new URL('./node_modules/helia/dist/src/helia.js', import.meta.url))
    const { createLibp2p } = await import('libp2p')
    const { withBitswap } = await import('@helia/bitswap')
    const { tcp } = await import('@libp2p/tcp')
    const { noise } = await import('@libp2p/noise')
    const { yamux } = await import('@libp2p/yamux')
    const { identify } = await import('@libp2p/identify')
    const { ping } = await import('@libp2p/ping')
    const { kadDHT } = await import('@libp2p/kad-dht')

    const blockstore = new FsBlockstore(path.join(this.repo, 'blocks'))
    await blockstore.open()
    const datastore = new FsDatastore(path.join(this.repo, 'datastore'))
    await datastore.open()
    this.privateKey = privateKeyFromProtobuf(Buffer.from(this.cfg.Identity.PrivKey, 'base64'))
    this.peerId = peerIdFromPrivateKey(this.privateKey)

    const swarm = (this.cfg.Addresses?.Swarm ?? []).filter(a => /\/tcp\//.test(a) && !/\/ws/.test(a))
    const listen = (swarm.length ? swarm : ['/ip4/127.0.0.1/tcp/0'])
      .map(a => `/ip4/127.0.0.1/tcp/${loopbackTCP(a, 0).port}`)
    const self = this
    const helia = new Helia({ name: 'helia', version: '7.1.15', blockstore, datastore, routers: [quietRouter] })
    withLibp2p(helia, createLibp2p, {
      privateKey: this.privateKey,
      addresses: { listen: [...new Set(listen)] },
      transports: [tcp()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      peerDiscovery: [],
      connectionGater: {
        denyDialMultiaddr: async (ma) => !isLoopback(ma),
        denyInboundConnection: async (maConn) => self.refusingPeers() || !isLoopback(maConn.remoteAddr),
        denyOutboundConnection: async (_peer, maConn) => !isLoopback(maConn.remoteAddr)
      },
      services: {
        identify: identify(),
        ping: ping(),
        dht: kadDHT({
          protocol: '/corvane-test/kad/1.0.0',
          clientMode: false,
          // The default mapper drops loopback addresses, the only ones here.
          peerInfoMapper: (info) => info
        })
      }
    })
    // Bitswap answers other peers' wants from a view of the blockstore that
    // holds nothing while Bitswap.ServerEnabled is false (read at start, as
    // the node applies its configuration when it starts).
    const serving = this.cfg.Bitswap?.ServerEnabled !== false
    const served = {
      has: async (cid, options) => serving && helia.blockstore.has(cid, options),
      get: (cid, options) => {
        if (!serving) throw Object.assign(new Error('not serving blocks'), { name: 'NotFoundError' })
        return helia.blockstore.get(cid, options)
      },
      put: (cid, bytes, options) => helia.blockstore.put(cid, bytes, options)
    }
    // Bitswap drops a message that takes longer than its limits (10 s by
    // default) and never sends it again, so a slow moment on a busy machine
    // stalled a fetch for good; on loopback a message is only ever late.
    const patience = { messageSendTimeout: 300000, messageReceiveTimeout: 300000, incomingStreamTimeout: 300000 }
    withBitswap({
      addMixin: (mixin) => helia.addMixin({
        name: mixin.name,
        start: (h) => mixin.start({
          ...h,
          libp2p: h.libp2p,
          blockstore: served,
          status: h.status,
          hasBlockBroker: (name) => h.hasBlockBroker(name),
          addBlockBroker: (broker) => h.addBlockBroker(broker)
        })
      })
    }, patience)
    await helia.start()
    this.helia = helia
    this.libp2p = helia.libp2p

    const api = loopbackTCP(this.cfg.Addresses?.API, 5001)
    this.rpc = createServer((req, res) => { this.serveRPC(req, res) })
    this.rpc.on('connection', s => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)) })
    await listenOn(this.rpc, api)
    this.apiPort = this.rpc.address().port
    fs.writeFileSync(path.join(this.repo, 'api'), `/ip4/127.0.0.1/tcp/${this.apiPort}`)

    const gw = loopbackTCP(this.cfg.Addresses?.Gateway, 8080)
    this.gateway = createServer((req, res) => { this.serveGateway(req, res) })
    this.gateway.on('connection', s => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)) })
    await listenOn(this.gateway, gw)
    this.gatewayPort = this.gateway.address().port
    fs.writeFileSync(path.join(this.repo, 'gateway'), `http://127.0.0.1:${this.gatewayPort}`)

    for (const ma of this.libp2p.getMultiaddrs()) process.stdout.write(`Swarm listening on ${ma.toString()}\n`)
    process.stdout.write(`RPC API server listening on /ip4/127.0.0.1/tcp/${this.apiPort}\n`)
    process.stdout.write(`Gateway server listening on /ip4/127.0.0.1/tcp/${this.gatewayPort}\n`)
  }

  async stop () {
    this.stopping = true
    for (const s of [this.rpc, this.gateway]) s?.close()
    for (const sock of this.sockets) sock.destroy()
    try { await this.helia?.stop() } catch {}
    for (const f of ['api', 'gateway', 'repo.lock']) {
      try { fs.unlinkSync(path.join(this.repo, f)) } catch {}
    }
  }

  refusingPeers () {
    return this.loadFaults().refusePeers === true
  }

  // Faults for tests: set through POST /test/v0/faults, or the file
  // test-faults.json in the repository (read on every request, so a test
  // may arrange them before the daemon starts).
  loadFaults () {
    let file = {}
    try { file = JSON.parse(fs.readFileSync(path.join(this.repo, 'test-faults.json'), 'utf8')) } catch {}
    return { ...file, ...this.faults }
  }

  serveGateway (req, res) {
    const m = /^\/ipfs\/([^?#]+)/.exec(req.url)
    if ((req.method !== 'GET' && req.method !== 'HEAD') || !m) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('404 page not found\n')
      return
    }
    const ac = new AbortController()
    res.on('close', () => { if (!res.writableFinished) ac.abort() })
    this.resolve(decodeURIComponent(m[1]), ac.signal).then(async ({ entry }) => {
      if (entry.type === 'directory') {
        res.writeHead(200, { 'Content-Type': 'text/plain' }).end('directory\n')
        return
      }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(entry.size) })
      if (req.method === 'HEAD') { res.end(); return }
      for await (const chunk of entry.content({ signal: ac.signal })) {
        if (!res.write(chunk)) await once(res, 'drain')
      }
      res.end()
    }).catch(err => {
      if (!res.headersSent) res.writeHead(404, { 'Content-Type': 'text/plain' }).end(err.message + '\n')
      else res.destroy()
    })
  }

  serveRPC (req, res) {
    const url = new URL(req.url, 'http://127.0.0.1')
    if (url.pathname.startsWith('/test/v0/')) { this.serveControl(req, res, url); return }
    if (!url.pathname.startsWith('/api/v0/')) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found\n')
      return
    }
    const command = url.pathname.slice('/api/v0/'.length)
    const handler = COMMANDS[command]
    if (!handler) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found\n')
      return
    }
    if (req.method !== 'POST') {
      res.writeHead(405, { 'Content-Type': 'text/plain; charset=utf-8' }).end('405 - Method Not Allowed\n')
      return
    }
    this.counts[command] = (this.counts[command] ?? 0) + 1
    const fault = this.loadFaults()[command] ?? {}
    const call = new Call(req, res, url, fault)
    if (fault.hang) return // neither read nor answered; the client ends it
    if (fault.status === 404) {
      // As the node answers a command it does not have.
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found\n')
      req.resume()
      return
    }
    if (fault.status) {
      call.error(fault.message ?? 'failure injected by the test', fault.status === 400 ? 1 : 0, fault.status)
      req.resume()
      return
    }
    Promise.resolve().then(() => handler.call(this, call)).then(() => call.finish(), err => call.finish(err))
  }

  serveControl (req, res, url) {
    const send = (v) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(v) + '\n')
    if (url.pathname === '/test/v0/counts') { send(this.counts); return }
    if (url.pathname === '/test/v0/faults' && req.method === 'POST') {
      let body = ''
      req.setEncoding('utf8')
      req.on('data', d => { body += d })
      req.on('end', () => {
        try { this.faults = body.trim() ? JSON.parse(body) : {} } catch (err) {
          res.writeHead(400).end(err.message + '\n')
          return
        }
        send(this.faults)
      })
      return
    }
    if (url.pathname === '/test/v0/faults') { send(this.loadFaults()); return }
    res.writeHead(404).end('404 page not found\n')
  }

  // Resolves /ipfs/CID/a/b (or CID/a/b) to an exporter entry, answering a
  // missing link as the Go node does.
  async resolve (text, signal) {
    const parts = text.replace(/^\/ipfs\//, '').split('/').filter(p => p !== '')
    if (parts.length === 0) throw new Fail('invalid path ""')
    let cid
    try { cid = CID.parse(parts[0]) } catch (err) {
      throw new Fail(`invalid path ${JSON.stringify(text)}: invalid cid: ${err.message}`)
    }
    let entry = await exporter(cid, this.helia.blockstore, { signal })
    for (const name of parts.slice(1)) {
      if (entry.type !== 'directory') throw new Fail(`no link named ${JSON.stringify(name)} under ${entry.cid}`)
      try {
        entry = await exporter(`${entry.cid}/${name}`, this.helia.blockstore, { signal })
      } catch (err) {
        if (signal?.aborted) throw err
        if (/not.?found|does not exist|no link/i.test(err.name + ' ' + err.message + ' ' + (err.code ?? ''))) {
          throw new Fail(`no link named ${JSON.stringify(name)} under ${entry.cid}`)
        }
        throw err
      }
    }
    return { cid, entry }
  }
}

// libp2p as a Helia mixin, started with Helia on Helia's datastore (peer
// store, DHT records), reachable as helia.libp2p.
function withLibp2p (helia, createLibp2p, options) {
  let libp2p = null
  Object.defineProperty(helia, 'libp2p', { configurable: true, enumerable: true, get: () => libp2p })
  helia.addMixin({
    name: 'libp2p',
    start: async (h) => {
      libp2p ??= await createLibp2p({ ...options, datastore: h.datastore, nodeInfo: { name: 'corvane-test-peer', version: '0.1', userAgent: AGENT } })
      await libp2p.start()
    },
    stop: async () => { await libp2p?.stop() }
  })
}

function listenOn (server, { host, port }) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, host, () => { server.off('error', reject); resolve() })
  })
}

// One RPC call: the query, and the answer in the Go node's forms (a single
// JSON value, a stream of JSON values, or bytes; errors as a JSON body with
// status 500 or 400 before the answer starts, or as the X-Stream-Error
// trailer after it started).
class Call {
  constructor (req, res, url, fault) {
    this.req = req
    this.res = res
    this.url = url
    this.fault = fault
    this.started = false
    this.emitted = 0
    this.ac = new AbortController()
    this.signal = this.ac.signal
    // Work for a reader that left is stopped; an answer sent whole ends
    // without aborting what the exporter still walks past its end.
    res.on('close', () => { if (!res.writableFinished) this.ac.abort() })
  }

  all (name) { return this.url.searchParams.getAll(name) }
  get (name) { return this.url.searchParams.get(name) }
  bool (name, dflt = false) {
    const v = this.get(name)
    if (v === null) return dflt
    if (v === '' || v === 'true') return true
    if (v === 'false') return false
    throw new Fail(`invalid value ${JSON.stringify(v)} for option ${JSON.stringify(name)}`, 1)
  }

  int (name, dflt) {
    const v = this.get(name)
    if (v === null) return dflt
    if (!/^-?\d+$/.test(v)) throw new Fail(`invalid value ${JSON.stringify(v)} for option ${JSON.stringify(name)}: strconv.ParseInt: parsing ${JSON.stringify(v)}: invalid syntax`, 1)
    return Number(v)
  }

  args (name, atLeastOne = true) {
    const a = this.all('arg')
    if (atLeastOne && a.length === 0) throw new Fail(`argument ${JSON.stringify(name)} is required`, 1)
    return a
  }

  error (message, code = 0, status = code === 1 ? 400 : 500) {
    this.res.writeHead(status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Headers': 'X-Stream-Output, X-Chunked-Output, X-Content-Length', 'Access-Control-Expose-Headers': 'X-Stream-Output, X-Chunked-Output, X-Content-Length', Trailer: 'X-Stream-Error' })
    this.res.end(goJSON({ Message: message, Code: code, Type: 'error' }))
    this.started = true
    this.done = true
  }

  head (kind, extra = {}) {
    if (this.started) return
    this.started = true
    const h = {
      'Access-Control-Allow-Headers': 'X-Stream-Output, X-Chunked-Output, X-Content-Length',
      'Access-Control-Expose-Headers': 'X-Stream-Output, X-Chunked-Output, X-Content-Length',
      Trailer: 'X-Stream-Error',
      'Transfer-Encoding': 'chunked',
      ...extra
    }
    if (kind === 'stream') { h['X-Stream-Output'] = '1'; h['Content-Type'] = 'text/plain' } else {
      if (kind === 'chunked') h['X-Chunked-Output'] = '1'
      h['Content-Type'] = 'application/json'
    }
    this.res.writeHead(200, h)
  }

  // A stream error injected by the test ends the answer after `after`
  // values (or bytes) were sent.
  injected () {
    return this.fault.streamError !== undefined && this.emitted >= (this.fault.after ?? 0)
  }

  async emit (value) {
    this.head('chunked')
    if (this.injected()) throw new StreamFault(this.fault.streamError)
    this.emitted++
    if (!this.res.write(goJSON(value))) await once(this.res, 'drain')
  }

  single (value) {
    this.head('single')
    this.res.write(goJSON(value))
  }

  async bytes (chunk) {
    this.head('stream')
    if (this.fault.streamError !== undefined) {
      const room = (this.fault.after ?? 0) - this.emitted
      if (room <= 0) throw new StreamFault(this.fault.streamError)
      if (chunk.length > room) chunk = chunk.subarray(0, room)
    }
    this.emitted += chunk.length
    if (!this.res.write(chunk)) await once(this.res, 'drain')
  }

  finish (err) {
    if (this.done || this.res.destroyed) return
    this.done = true
    if (err && !this.started) {
      if (!(err instanceof Fail)) err = new Fail(err.message ?? String(err))
      this.error(err.message, err.code)
      return
    }
    if (!err && this.fault.streamError !== undefined) err = new StreamFault(this.fault.streamError)
    if (!this.started) this.head('chunked')
    if (err) this.res.addTrailers({ 'X-Stream-Error': String(err.message).replace(/[\r\n]+/g, ' ') })
    this.res.end()
  }
}

class StreamFault extends Error {}

// One value as the Go node's JSON encoder writes it: compact, <, > and &
// escaped, then a newline.
function goJSON (value) {
  return JSON.stringify(value).replace(/[<>&\u2028\u2029]/g, c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '\n'
}

function onlineCheck (node, message) {
  if (node.libp2p.getConnections().length === 0) throw new Fail(message)
}

async function collect (gen) {
  const chunks = []
  for await (const c of gen) chunks.push(c)
  return chunks.length === 1 ? chunks[0] : Buffer.concat(chunks)
}

function parseCID (text) {
  try { return CID.parse(text.replace(/^\/ipfs\//, '').split('/')[0]) } catch (err) {
    throw new Fail(`invalid path ${JSON.stringify(text)}: ${err.message}`)
  }
}

const COMMANDS = {
  async id (call) {
    call.single({
      ID: this.peerId.toString(),
      PublicKey: Buffer.from(publicKeyToProtobuf(this.privateKey.publicKey)).toString('base64'),
      Addresses: this.libp2p.getMultiaddrs().map(a => a.toString()),
      AgentVersion: AGENT,
      Protocols: this.libp2p.getProtocols().sort()
    })
  },

  async config (call) {
    const [key, value] = call.args('key')
    const cfg = readConfig(this.repo)
    if (value === undefined) {
      call.single({ Key: key, Value: getKey(cfg, key) })
      return
    }
    const v = parseConfigValue(value, call.bool('json'), call.bool('bool'))
    setKey(cfg, key, v)
    writeConfig(this.repo, cfg)
    call.single({ Key: key, Value: v })
  },

  async add (call) {
    const opts = addOptions(call, readConfig(this.repo))
    await addFromMultipart(this, call, opts)
  },

  async 'pin/add' (call) {
    const cids = call.args('ipfs-path').map(parseCID)
    for (const cid of cids) await pinRecursively(this, cid, call.signal)
    call.single({ Pins: cids.map(String) })
  },

  async 'pin/rm' (call) {
    const cids = call.args('ipfs-path').map(parseCID)
    for (const cid of cids) {
      let pinned = false
      try { pinned = await this.helia.pins.isPinned(cid) } catch {}
      if (!pinned) throw new Fail('not pinned or pinned indirectly')
      try {
        for await (const _ of this.helia.pins.rm(cid, { signal: call.signal })) { /* removed */ }
      } catch (err) {
        if (err.code === 'ENOENT' || err.name === 'NotFoundError') throw new Fail('not pinned or pinned indirectly')
        throw err
      }
    }
    call.single({ Pins: cids.map(String) })
  },

  async 'routing/provide' (call) {
    const cfg = readConfig(this.repo)
    if (cfg.Provide?.Enabled === false) throw new Fail('invalid configuration: Provide.Enabled is set to \'false\'')
    const cids = call.args('key').map(parseCID)
    onlineCheck(this, 'cannot provide, no connected peers')
    for (const cid of cids) {
      if (!(await this.helia.blockstore.has(cid))) throw new Fail(`block ${cid} not found locally, cannot provide`)
    }
    const recursive = call.bool('recursive')
    for (const cid of cids) {
      const all = recursive ? await this.walk(cid, call.signal) : [cid]
      for (const c of all) await this.libp2p.contentRouting.provide(c, { signal: call.signal })
    }
    await call.emit({ Extra: '', ID: '', Responses: null, Type: 4 })
  },

  async 'provide/once' (call) {
    const cfg = readConfig(this.repo)
    if (cfg.Provide?.Enabled === false) throw new Fail('cannot provide: Provide.Enabled is false')
    const args = call.args('cid')
    onlineCheck(this, 'cannot provide: no connected peers')
    const recursive = call.bool('recursive')
    const seen = new Set()
    for (const arg of args) {
      let cid
      try { cid = CID.parse(arg) } catch (err) { throw new Fail(`invalid CID ${JSON.stringify(arg)}: ${err.message}`) }
      if (!(await this.helia.blockstore.has(cid))) throw new Fail(`block ${cid} not found locally, cannot provide`)
      const all = recursive ? await this.walk(cid, call.signal) : [cid]
      for (const c of all) {
        if (seen.has(c.toString())) continue
        seen.add(c.toString())
        await this.libp2p.contentRouting.provide(c, { signal: call.signal })
        await call.emit({ Queued: c.toString() })
      }
    }
  },

  async 'routing/findprovs' (call) {
    const [arg] = call.args('key')
    const cid = parseCID(arg)
    const want = call.int('num-providers', 20)
    if (want < 1) throw new Fail('number of providers must be greater than 0', 1)
    onlineCheck(this, 'findprovs: no connected peers')
    let found = 0
    const ac = new AbortController()
    const signal = AbortSignal.any([call.signal, ac.signal])
    try {
      for await (const prov of this.libp2p.contentRouting.findProviders(cid, { signal })) {
        await call.emit({
          Extra: '',
          ID: '',
          Responses: [{ ID: prov.id.toString(), Addrs: [...new Set(prov.multiaddrs.map(a => a.toString()))] }],
          Type: 4
        })
        if (++found >= want) { ac.abort(); break }
      }
    } catch (err) {
      if (err instanceof StreamFault || call.signal.aborted) throw err
      if (!ac.signal.aborted) await call.emit({ Extra: err.message, ID: '', Responses: null, Type: 3 })
    }
    if (!call.started) call.head('chunked')
  },

  async 'swarm/connect' (call) {
    const addrs = call.args('address')
    const out = []
    for (const text of addrs) {
      let ma
      try { ma = multiaddr(text) } catch (err) { throw new Fail(`invalid multiaddr ${JSON.stringify(text)}: ${err.message}`) }
      const id = ma.getComponents().find(c => c.name === 'p2p')?.value
      if (!id) throw new Fail(`invalid peer address: ${text}: no peer ID`)
      try {
        await this.libp2p.dial(ma, { signal: AbortSignal.any([call.signal, AbortSignal.timeout(30000)]) })
      } catch (err) {
        throw new Fail(`connect ${id} failure: ${err.message}`)
      }
      out.push(`connect ${id} success`)
    }
    call.single({ Strings: out })
  },

  async 'swarm/peers' (call) {
    const peers = this.libp2p.getConnections().map(c => ({
      Addr: c.remoteAddr.toString().replace(/\/p2p\/[^/]+$/, ''),
      Peer: c.remotePeer.toString(),
      Identify: { ID: '', PublicKey: '', Addresses: null, AgentVersion: '', Protocols: null }
    }))
    call.single({ Peers: peers.length ? peers : null })
  },

  async ls (call) {
    const paths = call.args('ipfs-path')
    const objects = []
    for (const p of paths) {
      const { entry } = await this.resolve(p, call.signal)
      const links = []
      if (entry.type === 'directory') {
        for await (const child of entry.entries({ signal: call.signal })) {
          const resolved = await exporter(child.cid, this.helia.blockstore, { signal: call.signal })
          const dir = resolved.type === 'directory'
          links.push({ Name: child.name, Hash: child.cid.toString(), Size: dir ? 0 : Number(resolved.size), Type: dir ? 1 : 2, Target: '' })
        }
        links.sort((a, b) => Buffer.compare(Buffer.from(a.Name), Buffer.from(b.Name)))
      }
      objects.push({ Hash: p, Links: links })
    }
    call.single({ Objects: objects })
  },

  async cat (call) {
    const [p] = call.args('ipfs-path')
    const offset = call.int('offset', 0)
    let length = call.int('length', -1)
    if (offset < 0) throw new Fail('cannot specify negative offset', 1)
    if (length < -1) throw new Fail('cannot specify negative length', 1)
    const { entry } = await this.resolve(p, call.signal)
    if (entry.type === 'directory') throw new Fail('this dag node is a directory')
    const size = Number(entry.size)
    if (offset > size) throw new Fail(`offset was past end of file (${offset} > ${size})`)
    const left = size - offset
    if (length === -1 || length > left) length = left
    call.head('stream', { 'X-Content-Length': String(length) })
    if (length === 0) return
    for await (const chunk of entry.content({ offset, length, signal: call.signal })) {
      await call.bytes(chunk)
    }
  },

  async shutdown (call) {
    call.head('single')
    call.res.end()
    call.done = true
    setImmediate(() => this.onShutdown?.())
  }
}

// Pinning what is pinned already succeeds, as with the Go node.
async function pinRecursively (node, cid, signal) {
  try {
    for await (const _ of node.helia.pins.add(cid, { signal })) { /* walked */ }
  } catch (err) {
    if (!/already pinned/i.test(err.message)) throw err
  }
}

// Every block reachable from cid (local blocks only).
Node.prototype.walk = async function walk (cid, signal) {
  const out = []
  const seen = new Set()
  const visit = async (c) => {
    if (seen.has(c.toString())) return
    seen.add(c.toString())
    out.push(c)
    if (c.code !== DAG_PB) return
    const node = dagPb.decode(await collect(this.helia.blockstore.get(c, { signal })))
    for (const l of node.Links) await visit(l.Hash)
  }
  await visit(cid)
  return out
}

// ---------------------------------------------------------------------------
// add

function addOptions (call, cfg) {
  const cidVersion = call.int('cid-version', 0)
  if (cidVersion !== 0 && cidVersion !== 1) throw new Fail(`unknown CID version: ${cidVersion}`)
  const hash = call.get('hash') ?? 'sha2-256'
  if (hash !== 'sha2-256') throw new Fail(`unrecognized hash function: ${JSON.stringify(hash)}`)
  const chunker = call.get('chunker') ?? 'size-262144'
  const m = /^size-(\d+)$/.exec(chunker)
  if (!m || Number(m[1]) <= 0) throw new Fail(`unrecognized chunker option: ${chunker}`)
  const onlyHash = call.bool('only-hash')
  const nocopy = call.bool('nocopy')
  if (nocopy && cfg.Experimental?.FilestoreEnabled !== true) {
    throw new Fail('filestore is not enabled, see https://git.io/vNItf')
  }
  const rawLeavesSet = call.get('raw-leaves') !== null
  return {
    cidVersion,
    rawLeaves: rawLeavesSet ? call.bool('raw-leaves') : (cidVersion === 1 || nocopy),
    chunkSize: Number(m[1]),
    maxLinks: call.int('max-file-links', 174),
    wrap: call.bool('wrap-with-directory'),
    pin: call.bool('pin', true),
    onlyHash,
    quieter: call.bool('quieter') || call.bool('quiet'),
    silent: call.bool('silent')
  }
}

// Reads the multipart body as it arrives (never staged), imports it with the
// Go node's import parameters and answers one JSON line per file and folder
// in the Go node's order: files as they are imported, then folders deepest
// first in name order, the wrapping folder (empty name) last.
async function addFromMultipart (node, call, opts) {
  const type = call.req.headers['content-type'] ?? ''
  if (!/^multipart\/form-data/i.test(type)) throw new Fail('expected a file argument', 1)
  const bb = Busboy({ headers: call.req.headers, preservePath: true, limits: { fieldSize: 1 << 20 } })
  const parts = new PartQueue()
  bb.on('file', (_field, stream, info) => {
    let name
    try { name = decodeURIComponent(info.filename.replace(/\+/g, ' ')) } catch { name = info.filename }
    parts.push({ name, stream, dir: info.mimeType === 'application/x-directory' })
  })
  bb.on('field', () => {})
  bb.on('close', () => parts.end())
  bb.on('error', err => parts.fail(err))
  call.req.on('error', err => parts.fail(err))
  call.req.pipe(bb)

  const blocks = new Map() // cid text -> { bytes of dag-pb blocks, length }
  const store = {
    put: async (cid, bytes, options) => {
      if (!(bytes instanceof Uint8Array)) bytes = await collect(bytes)
      blocks.set(cid.toString(), cid.code === DAG_PB ? { bytes, length: bytes.length } : { length: bytes.length })
      if (!opts.onlyHash) await node.helia.blockstore.put(cid, bytes, options)
      return cid
    }
  }
  const top = new Set()
  async function * candidates () {
    for (;;) {
      const part = await parts.next()
      if (!part) return
      top.add(part.name.split('/')[0])
      if (part.dir) {
        part.stream.resume()
        yield { path: part.name }
      } else {
        yield { path: part.name, content: part.stream }
      }
    }
  }

  const files = []
  let root = null
  for await (const entry of importer(candidates(), store, {
    cidVersion: opts.cidVersion,
    rawLeaves: opts.rawLeaves,
    leafType: 'file',
    reduceSingleLeafToSelf: true,
    chunker: fixedSize({ chunkSize: opts.chunkSize }),
    layout: balanced({ maxChildrenPerNode: opts.maxLinks }),
    shardSplitThresholdBytes: 262144,
    shardSplitStrategy: 'links-bytes',
    shardFanoutBits: 8,
    fileImportConcurrency: 1,
    blockWriteConcurrency: 1,
    wrapWithDirectory: opts.wrap,
    signal: call.signal
  })) {
    const isDir = entry.unixfs?.isDirectory?.() ?? (entry.unixfs?.type === 'directory' || entry.unixfs?.type === 'hamt-sharded-directory')
    if (!isDir) {
      files.push(entry)
      if (!opts.quieter && !opts.silent) {
        await call.emit({ Name: entry.path ?? '', Hash: entry.cid.toString(), Size: String(cumulativeSize(blocks, entry.cid)) })
      }
    }
    if (opts.wrap ? entry.path === '' : (entry.path !== undefined && !entry.path.includes('/'))) root = entry
  }
  if (top.size === 0) throw new Fail('expected a file argument')
  if (!root) root = files[files.length - 1]
  const dirs = []
  if (root && root.cid.code === DAG_PB && isDirectoryBlock(blocks, root.cid)) {
    directoryEvents(blocks, root.cid, opts.wrap ? '' : root.path, dirs)
  }
  if (!opts.silent) {
    const events = opts.quieter ? [dirs.length ? dirs[dirs.length - 1] : { Name: root.path ?? '', Hash: root.cid.toString(), Size: String(cumulativeSize(blocks, root.cid)) }] : dirs
    for (const e of events) await call.emit(e)
  }
  if (opts.pin && !opts.onlyHash && root) {
    await pinRecursively(node, root.cid, call.signal)
  }
}

function cumulativeSize (blocks, cid) {
  const b = blocks.get(cid.toString())
  if (!b) return 0
  if (!b.bytes) return b.length
  const node = dagPb.decode(b.bytes)
  return node.Links.reduce((sum, l) => sum + (l.Tsize ?? 0), b.length)
}

function isDirectoryBlock (blocks, cid) {
  const b = blocks.get(cid.toString())
  if (!b?.bytes) return false
  const node = dagPb.decode(b.bytes)
  if (!node.Data) return false
  const fs = UnixFS.unmarshal(node.Data)
  return fs.type === 'directory' || fs.type === 'hamt-sharded-directory'
}

// The folder events of the Go node: children folders first (by name, byte
// order), then the folder itself; empty folders included.
function directoryEvents (blocks, cid, name, out) {
  const children = []
  const collectLinks = (c) => {
    const node = dagPb.decode(blocks.get(c.toString()).bytes)
    const fsData = UnixFS.unmarshal(node.Data)
    if (fsData.type !== 'hamt-sharded-directory') {
      for (const l of node.Links) children.push({ name: l.Name, cid: l.Hash })
      return
    }
    const pad = (Number(fsData.fanout) - 1).toString(16).length
    for (const l of node.Links) {
      if (l.Name.length === pad) collectLinks(l.Hash)
      else children.push({ name: l.Name.slice(pad), cid: l.Hash })
    }
  }
  collectLinks(cid)
  children.sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)))
  for (const child of children) {
    if (child.cid.code === DAG_PB && isDirectoryBlock(blocks, child.cid)) {
      directoryEvents(blocks, child.cid, name === '' ? child.name : `${name}/${child.name}`, out)
    }
  }
  out.push({ Name: name, Hash: cid.toString(), Size: String(cumulativeSize(blocks, cid)) })
}

// Multipart parts handed from the parser to the importer one at a time; the
// parser waits (back-pressure) until the importer has read a file's stream.
class PartQueue {
  constructor () { this.items = []; this.waiters = []; this.ended = false; this.err = null }
  push (p) { const w = this.waiters.shift(); if (w) w.resolve(p); else this.items.push(p) }
  end () { this.ended = true; for (const w of this.waiters.splice(0)) w.resolve(null) }
  fail (err) { this.err = err; for (const w of this.waiters.splice(0)) w.reject(err) }
  next () {
    if (this.items.length) return Promise.resolve(this.items.shift())
    if (this.err) return Promise.reject(this.err)
    if (this.ended) return Promise.resolve(null)
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }))
  }
}

