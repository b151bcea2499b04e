// The test peer against the Go node's recorded content IDs and answer
// order, two peers exchanging blocks and provider records on loopback, and
// the command line and persistence the daemon relies on. Every step has a
// time limit; a peer that stalls fails the step instead of hanging the run.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import * as fs from 'node:fs'
import * as path from 'node:path'
import { randomBytes } from 'node:crypto'
import { fileURLToPath } from 'node:url'
import { ipfs, multipart, PROFILES, startDaemon, startPeer, tempDir, prepare, vectorEntries } from './support.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const vectors = JSON.parse(fs.readFileSync(path.join(here, 'vectors.json'), 'utf8')).vectors
const peers = []
after(async () => { await Promise.all(peers.map(p => p.stop())) })

async function peer () {
  const p = await startPeer()
  peers.push(p)
  return p
}

// One peer for the tests that neither need a fresh repository nor leave
// state behind that another test reads.
let sharedPeer = null
async function shared () {
  sharedPeer ??= peer()
  return sharedPeer
}

const STEP = { timeout: 60000 }

test('every recorded vector comes out of add with its parameters', { timeout: 240000 }, async () => {
  const p = await shared()
  for (const v of vectors) {
    const big = Boolean(v.input.file_chacha && v.input.file_chacha.size > 1 << 22)
    const query = { ...PROFILES[v.params], 'wrap-with-directory': 'false', quieter: 'false', progress: 'false', pin: String(!big), 'only-hash': String(big) }
    const r = await p.call('add', query, multipart(vectorEntries(v.input)))
    assert.equal(r.status, 200, r.body.toString())
    assert.equal(r.trailers['x-stream-error'] ?? '', '')
    const events = r.lines()
    const last = events[events.length - 1]
    assert.equal(last.Hash, v.cid, `${JSON.stringify(v.input).slice(0, 80)} ${v.params}`)
    if (v.children) {
      for (const [name, cid] of Object.entries(v.children)) {
        assert.ok(events.some(e => e.Name === `${v.input.folder}/${name}` && e.Hash === cid), `${name} in ${JSON.stringify(events)}`)
      }
    }
  }
})

test('folders answer in the Go node order: files as added, then folders deepest first, empty ones too', STEP, async () => {
  const p = await shared()
  const r = await p.call('add', { ...PROFILES.publishing, pin: 'true' }, multipart([
    { name: 'top', dir: true },
    { name: 'top/a b.txt', content: 'space\n' },
    { name: 'top/empty', dir: true },
    { name: 'top/sub', dir: true },
    { name: 'top/sub/deeper', dir: true },
    { name: 'top/sub/z.txt', content: 'z\n' },
    { name: 'top/é.txt', content: 'accent\n' }
  ]))
  assert.equal(r.status, 200, r.body.toString())
  assert.equal(r.headers['x-chunked-output'], '1')
  assert.equal(r.headers.trailer, 'X-Stream-Error')
  const events = r.lines()
  assert.deepEqual(events.map(e => e.Name), ['top/a b.txt', 'top/sub/z.txt', 'top/é.txt', 'top/empty', 'top/sub/deeper', 'top/sub', 'top'])
  for (const e of events) assert.deepEqual(Object.keys(e), ['Name', 'Hash', 'Size'])
  assert.equal(events[3].Hash, 'bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354')
  // The folder lists its children by name, with the empty one.
  const ls = await p.call('ls', { arg: events[6].Hash, size: 'true', 'resolve-type': 'true' })
  assert.equal(ls.status, 200)
  assert.deepEqual(ls.json().Objects[0].Links.map(l => [l.Name, l.Type]), [['a b.txt', 2], ['empty', 1], ['sub', 1], ['é.txt', 2]])
})

test('a single file wrapped: the file, then the wrapping folder with an empty name', STEP, async () => {
  const p = await shared()
  const query = { ...PROFILES.publishing, 'wrap-with-directory': 'true', quieter: 'false', progress: 'false', pin: 'false', 'only-hash': 'true' }
  const blocks = () => fs.readdirSync(path.join(p.repo, 'blocks'), { recursive: true }).filter(f => f.endsWith('.data')).sort()
  const before = blocks()
  const r = await p.call('add', query, multipart([{ name: 'notes.txt', content: 'only hashed, never stored\n' }]))
  const events = r.lines()
  assert.deepEqual(events.map(e => e.Name), ['notes.txt', ''])
  assert.notEqual(events[1].Hash, events[0].Hash)
  // Only the hash was wanted: nothing is stored.
  assert.deepEqual(blocks(), before)
})

test('ls, cat with offset and length, pins and the Go node errors', STEP, async () => {
  const p = await shared()
  const data = randomBytes(700000)
  const add = await p.call('add', { ...PROFILES.publishing, 'wrap-with-directory': 'true' }, multipart([{ name: 'f.bin', content: data }]))
  const [file, dir] = add.lines()
  const cat = await p.call('cat', { arg: file.Hash, offset: '262140', length: '10' })
  assert.equal(cat.status, 200)
  assert.equal(cat.headers['x-stream-output'], '1')
  assert.deepEqual(cat.body, data.subarray(262140, 262150))
  const tail = await p.call('cat', { arg: `${dir.Hash}/f.bin`, offset: '699990', length: '100' })
  assert.deepEqual(tail.body, data.subarray(699990))
  const ls = (await p.call('ls', { arg: dir.Hash, size: 'true', 'resolve-type': 'true' })).json()
  assert.deepEqual(ls.Objects[0].Links, [{ Name: 'f.bin', Hash: file.Hash, Size: 700000, Type: 2, Target: '' }])
  const missing = await p.call('ls', { arg: `${dir.Hash}/nope`, size: 'true', 'resolve-type': 'true' })
  assert.equal(missing.status, 500)
  assert.match(missing.json().Message, /no link named "nope"/)
  assert.deepEqual((await p.call('pin/add', { arg: file.Hash, recursive: 'true' })).json(), { Pins: [file.Hash] })
  assert.equal((await p.call('pin/rm', { arg: file.Hash, recursive: 'true' })).status, 200)
  const again = await p.call('pin/rm', { arg: file.Hash, recursive: 'true' })
  assert.equal(again.status, 500)
  assert.match(again.json().Message, /not pinned/)
  const noArg = await p.call('cat')
  assert.equal(noArg.status, 400)
  assert.deepEqual(noArg.json(), { Message: 'argument "ipfs-path" is required', Code: 1, Type: 'error' })
  assert.equal((await p.call('no/such/command')).status, 404)
})

// Ranges of a file deeper than one level of links, many at once, some
// left by their reader halfway, some ending exactly where one block of
// links ends (the exporter's walk then goes on into the next one after the
// answer is complete): every one is answered right and the daemon keeps
// serving.
test('many cat ranges of a deep file at once, some left by their reader', STEP, async () => {
  const p = await peer()
  const data = randomBytes(400 << 10)
  const add = await p.call('add', { ...PROFILES.publishing, chunker: 'size-1024' }, multipart([{ name: 'deep.bin', content: data }]))
  const [file] = add.lines()
  const edge = 174 * 1024 // bytes below one node of 174 links
  const ranges = Array.from({ length: 200 }, (_, i) => ({ offset: (i * 7919 * 13) % (data.length - 5000), length: 1000 + (i % 7) * 600 }))
  ranges.push({ offset: edge - 1000, length: 1000 }, { offset: 2 * edge - 4096, length: 4096 })
  const calls = ranges.map(({ offset, length }, i) => {
    const query = { arg: file.Hash, offset: String(offset), length: String(length) }
    if (i % 10 !== 9) return p.call('cat', query).then(r => ({ r, offset, length }))
    const left = new AbortController()
    setImmediate(() => left.abort())
    return p.call('cat', query, null, left.signal).then(r => ({ r, offset, length }), () => null)
  })
  for (const got of await Promise.all(calls)) {
    if (!got) continue
    assert.equal(got.r.status, 200)
    assert.ok(got.r.body.equals(data.subarray(got.offset, got.offset + got.length)), `bytes differ at ${got.offset}`)
  }
  assert.equal((await p.id()).ID.length > 0, true)
  assert.equal(p.child.exitCode, null, 'the daemon ended')
})

test('config over the RPC reads and writes the repository, as the command line does', STEP, async () => {
  const p = await peer()
  assert.deepEqual((await p.call('config', [['arg', 'Datastore.StorageMax']])).json(), { Key: 'Datastore.StorageMax', Value: '10GB' })
  assert.equal((await p.call('config', [['arg', 'Provide.Enabled'], ['arg', 'false'], ['bool', 'true']])).status, 200)
  assert.equal((await p.call('config', [['arg', 'Datastore.StorageMax'], ['arg', '20GB']])).status, 200)
  assert.equal((await ipfs(p.repo, 'config', 'Provide.Enabled')).stdout, 'false\n')
  assert.equal((await ipfs(p.repo, 'config', 'Datastore.StorageMax')).stdout, '20GB\n')
  const missing = await p.call('config', [['arg', 'No.Such']])
  assert.equal(missing.status, 500)
})

test('the repository keeps identity, blocks and pins across restarts; a second daemon is refused', STEP, async () => {
  const repo = tempDir()
  await prepare(repo)
  let p = await startDaemon(repo)
  peers.push(p)
  const id = (await p.id()).ID
  const add = await p.call('add', PROFILES.publishing, multipart([{ name: 'keep.txt', content: 'kept\n' }]))
  const [file] = add.lines()
  await assert.rejects(startDaemon(repo), /someone else has the lock/)
  await p.stop()
  p = await startDaemon(repo)
  peers.push(p)
  assert.equal((await p.id()).ID, id)
  assert.equal((await p.call('cat', { arg: file.Hash })).body.toString(), 'kept\n')
  assert.equal((await p.call('pin/rm', { arg: file.Hash, recursive: 'true' })).status, 200)
  await assert.rejects(ipfs(repo, 'init', '--profile=lowpower'), /already exists/)
})

test('key gen and name publish on the command line', STEP, async () => {
  const p = await shared()
  const key = (await ipfs(p.repo, 'key', 'gen', 'corvane-updates')).stdout.trim()
  assert.match(key, /^k51/)
  const { stdout } = await ipfs(p.repo, 'name', 'publish', '--key=corvane-updates', '--lifetime=8760h', '--ttl=1h', '/ipfs/bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am')
  assert.equal(stdout, `Published to ${key}: /ipfs/bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am\n`)
  await assert.rejects(ipfs(p.repo, 'name', 'publish', '--key=absent', '/ipfs/bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am'), /no key by the given name/)
})

test('two peers: cat across after swarm/connect, findprovs names the provider after provide', { timeout: 120000 }, async () => {
  const [a, b] = await Promise.all([peer(), peer()])
  const data = randomBytes(3 << 20)
  const [file] = (await a.call('add', PROFILES.publishing, multipart([{ name: 'shared.bin', content: data }]))).lines()
  const idA = await a.id()
  const before = await b.call('routing/findprovs', { arg: file.Hash, 'num-providers': '8' })
  assert.equal(before.status, 500)
  const conn = await b.call('swarm/connect', { arg: idA.Addresses[0] })
  assert.deepEqual(conn.json(), { Strings: [`connect ${idA.ID} success`] })
  const peersOfB = (await b.call('swarm/peers')).json().Peers
  assert.ok(peersOfB.some(x => x.Peer === idA.ID), JSON.stringify(peersOfB))
  const cat = await b.call('cat', { arg: file.Hash })
  assert.equal(cat.status, 200)
  assert.ok(cat.body.equals(data), 'bytes differ')
  const prov = await a.call('routing/provide', { arg: file.Hash, recursive: 'false' })
  assert.equal(prov.status, 200, prov.body.toString())
  const found = await b.call('routing/findprovs', { arg: file.Hash, 'num-providers': '8' })
  assert.equal(found.status, 200)
  const providers = found.lines().filter(e => e.Type === 4).flatMap(e => e.Responses)
  assert.ok(providers.some(r => r.ID === idA.ID && r.Addrs.length > 0), JSON.stringify(providers))
  const once = await a.call('provide/once', [['arg', file.Hash], ['recursive', 'false']])
  assert.deepEqual(once.lines(), [{ Queued: file.Hash }])
  assert.equal(once.trailers['x-stream-error'] ?? '', '')
})

test('fault switches: status, stream error, refused peers, counts', STEP, async () => {
  const [a, b] = await Promise.all([peer(), peer()])
  const [file] = (await a.call('add', PROFILES.publishing, multipart([{ name: 'x', content: 'x\n' }]))).lines()
  await a.control('faults', { cat: { status: 500, message: 'broken on purpose' }, add: { streamError: 'stream broke', after: 1 }, refusePeers: true })
  const cat = await a.call('cat', { arg: file.Hash })
  assert.deepEqual([cat.status, cat.json().Message], [500, 'broken on purpose'])
  const add = await a.call('add', { ...PROFILES.publishing, 'wrap-with-directory': 'true' }, multipart([{ name: 'y', content: 'y\n' }]))
  assert.equal(add.status, 200)
  assert.equal(add.lines().length, 1)
  assert.equal(add.trailers['x-stream-error'], 'stream broke')
  const conn = await b.call('swarm/connect', { arg: (await a.id()).Addresses[0] })
  assert.equal(conn.status, 500)
  assert.match(conn.json().Message, /^connect \S+ failure: /)
  const counts = await a.control('counts')
  assert.equal(counts.cat, 1)
  assert.equal(counts.add, 2)
})

test('a peer with Bitswap.ServerEnabled false serves no blocks', STEP, async () => {
  const repo = tempDir()
  await prepare(repo)
  await ipfs(repo, 'config', '--json', 'Bitswap.ServerEnabled', 'false')
  const a = await startDaemon(repo)
  peers.push(a)
  const b = await peer()
  const [file] = (await a.call('add', PROFILES.publishing, multipart([{ name: 'kept', content: 'not for others\n' }]))).lines()
  assert.equal((await b.call('swarm/connect', { arg: (await a.id()).Addresses[0] })).status, 200)
  // Its own reads still work; the other peer gets nothing before its limit.
  assert.equal((await a.call('cat', { arg: file.Hash })).body.toString(), 'not for others\n')
  await assert.rejects(b.call('cat', { arg: file.Hash }, null, AbortSignal.timeout(3000)), /abort/i)
})
