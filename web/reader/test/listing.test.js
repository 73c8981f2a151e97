// Listings filtered by id and by several kinds, and ordered by size, as kdr
// serve lists them: one call gives a page and count() the total it is a
// page of, whatever the filters.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openArchive } from '../index.js';
import { buildArchive } from './support.js';

// Ids that share digits in different places, sizes that tie within a
// namespace and across namespaces, and three kinds.
const ENTRIES = [
  ['vuz/cell', 0x0000000a, 30, 0xfd],
  ['vuz/cell', 0x0101fffe, 10, 0xfe],
  ['vuz/portal', 0x05000001, 20],
  ['vuz/portal', 0x050006f0, 10],
  ['vuz/portal', 0x06000f0a, 30],
  ['vuz/portal', 0x06f00001, 20],
  ['vuz/portal', 0x06f00002, 10],
  ['vuz/portal', 0x0a000001, 30],
].map(([namespace, fileId, size, typeId]) => ({ namespace, fileId, typeId, bytes: new Uint8Array(size) }));

const open = () => openArchive(buildArchive(ENTRIES));
const ids = (entries) => entries.map((e) => e.fileId);
// The archive's entries a filter keeps, in index order, as ids.
const where = (keep) => ENTRIES.filter(keep).map((e) => e.fileId);

test('an id filter lists the entries whose 8 hex digits hold its digits, in any case, with or without 0x', async () => {
  const archive = await open();
  const cases = [
    ['06F0', {}, [0x050006f0, 0x06f00001, 0x06f00002]],
    // Digits anywhere in the id, across its two halves too.
    ['0006', {}, [0x050006f0]],
    ['0x0A', {}, [0x0000000a, 0x06000f0a, 0x0a000001]],
    ['0X0a', {}, [0x0000000a, 0x06000f0a, 0x0a000001]],
    // 0x is a prefix, not digits to find: "0x0" looks for 0.
    ['0x0', {}, where(() => true)],
    ['fffe', {}, [0x0101fffe]],
    ['06F00002', {}, [0x06f00002]],
    ['0x06F00002', {}, [0x06f00002]],
    ['06F00003', {}, []],
    ['', {}, where(() => true)],
    ['0A', { namespace: 'vuz/portal' }, [0x06000f0a, 0x0a000001]],
    ['0A', { kind: 'texture' }, [0x06000f0a]],
    ['0A', { offset: 1, limit: 1 }, [0x06000f0a]],
  ];
  for (const [id, query, want] of cases) {
    const asked = JSON.stringify({ id, ...query });
    assert.deepEqual(ids(await archive.entries({ id, ...query })), want, asked);
    const { offset, limit, ...filters } = query;
    const total = (await archive.entries({ id, ...filters })).length;
    assert.equal(await archive.count({ id, ...filters }), total, `count ${asked}`);
  }
});

test('several kinds list the entries of any of them, in index order', async () => {
  const archive = await open();
  const pictures = where((e) => e.fileId >>> 24 === 5 || e.fileId >>> 24 === 6);
  const cases = [
    ['texture,surface-texture', pictures],
    [['texture', 'surface-texture'], pictures],
    // Names and type ids mixed, one named twice.
    [[6, '0x05', 'texture'], pictures],
    ['0x0a,env-cell,landblock-info', [0x0000000a, 0x0101fffe, 0x0a000001]],
    ['texture', where((e) => e.fileId >>> 24 === 6)],
    ['model,setup', []],
    // Nothing named is every kind.
    [[], where(() => true)],
    ['', where(() => true)],
  ];
  for (const [kind, want] of cases) {
    assert.deepEqual(ids(await archive.entries({ kind })), want, JSON.stringify(kind));
    assert.equal(await archive.count({ kind }), want.length, `count ${JSON.stringify(kind)}`);
  }
  assert.deepEqual(ids(await archive.entries({ kind: 'surface-texture,texture', offset: 1, limit: 2 })), pictures.slice(1, 3));
  assert.deepEqual(ids(await archive.entries({ kind: ['texture', 'surface-texture'], id: '0001' })), [0x05000001, 0x06f00001]);
  // An unknown kind is refused as a single one is, naming the first unknown.
  for (const kind of ['texture,sprite,gfx', ['texture', 'sprite', 'gfx'], 'texture,'])
    await assert.rejects(archive.entries({ kind }), { name: 'TypeError', message: new RegExp(`^unknown record kind '${kind === 'texture,' ? '' : 'sprite'}'; kinds: model, `) }, JSON.stringify(kind));
});

test('ordered by size, smallest or largest first, entries of one size stay in index order, page by page', async () => {
  const archive = await open();
  // By hand, so that the ties' order is the one stated, not one computed.
  const bySize = [0x0101fffe, 0x050006f0, 0x06f00002, 0x05000001, 0x06f00001, 0x0000000a, 0x06000f0a, 0x0a000001];
  const byLargest = [0x0000000a, 0x06000f0a, 0x0a000001, 0x05000001, 0x06f00001, 0x0101fffe, 0x050006f0, 0x06f00002];
  for (const [order, whole] of [['size', bySize], ['-size', byLargest]]) {
    assert.deepEqual(ids(await archive.entries({ order })), whole, order);
    // Every page, so that what is kept while walking is cut at each place a tie can fall.
    for (let offset = 0; offset <= whole.length; ++offset)
      for (let limit = 1; limit <= whole.length - offset + 1; ++limit)
        assert.deepEqual(ids(await archive.entries({ order, offset, limit })), whole.slice(offset, offset + limit), `${order} from ${offset}, ${limit}`);
    const iterated = [];
    for await (const e of archive.entries({ order, offset: 2, limit: 3 })) iterated.push(e.fileId);
    assert.deepEqual(iterated, whole.slice(2, 5), `for await ${order}`);
  }
  const cases = [
    [{ order: 'index' }, where(() => true)],
    [{ order: '' }, where(() => true)],
    [{ order: 'size', namespace: 'vuz/portal', limit: 3 }, [0x050006f0, 0x06f00002, 0x05000001]],
    [{ order: '-size', kind: 'texture,surface-texture', offset: 1, limit: 2 }, [0x05000001, 0x06f00001]],
    [{ order: '-size', id: '0A' }, [0x0000000a, 0x06000f0a, 0x0a000001]],
    [{ order: 'size', limit: 0 }, []],
    [{ order: 'size', offset: 8 }, []],
  ];
  for (const [query, want] of cases) assert.deepEqual(ids(await archive.entries(query)), want, JSON.stringify(query));
});

// A patch's deltas (stored raw, with the patch writer's marker 1) are no
// records of their type id's kind, as kdr ls and kdr serve list them; in an
// archive that is not a patch the same flags mean nothing.
test('a patch delta is listed as patch-delta and no kind filter keeps it', async () => {
  const patchEntry = { namespace: 'kelvadorin/core', fileId: 0x50415443, typeId: 0xffffff03, flags: 4, bytes: new Uint8Array(8) };
  const records = [
    [0x06000001, 4], // raw, marker 1: a delta
    [0x06000002, 0], // raw, no marker
    [0x06000003, 5], // marker 1, but compressed
    [0x06000004, 8], // raw, marker 2
  ].map(([fileId, flags]) => ({ namespace: 'vuz/portal', fileId, typeId: 6, flags, bytes: new Uint8Array(4) }));
  const every = records.map((e) => e.fileId);
  const cases = [
    ['a patch', [patchEntry, ...records], every.slice(1), ['patch', 'patch-delta', 'texture', 'texture', 'texture']],
    ['an archive without the patch entry', records, every, ['texture', 'texture', 'texture', 'texture']],
    ['a patch entry of another type', [{ ...patchEntry, typeId: 0xffffff01 }, ...records], every,
      ['kinematics', 'texture', 'texture', 'texture', 'texture']],
  ];
  for (const [name, entries, textures, kinds] of cases) {
    const archive = await openArchive(buildArchive(entries));
    assert.deepEqual(ids(await archive.entries({ kind: 'texture' })), textures, name);
    assert.deepEqual(ids(await archive.entries({ kind: 'texture', order: 'size' })), textures, `${name}, by size`);
    assert.equal(await archive.count({ kind: 'texture' }), textures.length, name);
    assert.deepEqual((await archive.entries()).map((e) => e.kind), kinds, name);
    assert.equal((await archive.entry('vuz/portal', 0x06000001)).kind, kinds.at(-4), name);
  }
  // The patch entry itself carries the marker, and is the patch.
  const patch = await openArchive(buildArchive([patchEntry, ...records]));
  assert.deepEqual(ids(await patch.entries({ kind: 'patch' })), [0x50415443]);
});

test('an id filter or order that is not one is InvalidArgument, in the words kdr serve gives', async () => {
  const archive = await open();
  const badId = (text) => ({ name: 'KdrError', kind: 'InvalidArgument', message: `id filter must be 1 to 8 hexadecimal digits, not '${text}'` });
  const badOrder = (text) => ({ name: 'KdrError', kind: 'InvalidArgument', message: `order must be index, size or -size, not '${text}'` });
  const cases = [
    [{ id: 'G6' }, badId('G6')],
    [{ id: '0x' }, badId('0x')],
    [{ id: '123456789' }, badId('123456789')],
    [{ id: '0x123456789' }, badId('0x123456789')],
    [{ id: ' 06F' }, badId(' 06F')],
    [{ id: '-1' }, badId('-1')],
    [{ id: '0x0x1' }, badId('0x0x1')],
    [{ id: 6 }, badId('6')],
    [{ order: 'largest' }, badOrder('largest')],
    [{ order: 'SIZE' }, badOrder('SIZE')],
    [{ order: '+size' }, badOrder('+size')],
    [{ order: 'size ' }, badOrder('size ')],
    // Checked before anything is read, on a page past the end too.
    [{ id: 'zz', offset: 100 }, badId('zz')],
    [{ order: 'big', limit: 0 }, badOrder('big')],
  ];
  for (const [query, want] of cases) {
    await assert.rejects(archive.entries(query), want, JSON.stringify(query));
    if ('id' in query) await assert.rejects(archive.count(query), want, `count ${JSON.stringify(query)}`);
  }
  // Of several mistakes, the one kdr serve names: kind, id, order, then the namespace.
  const first = [
    [{ namespace: 'vuz/portl', kind: 'sprite', id: 'zz', order: 'big' }, { name: 'TypeError' }],
    [{ namespace: 'vuz/portl', id: 'zz', order: 'big' }, badId('zz')],
    [{ namespace: 'vuz/portl', order: 'big' }, badOrder('big')],
    [{ namespace: 'vuz/portl', order: 'size' }, { kind: 'NotFound' }],
  ];
  for (const [query, want] of first) await assert.rejects(archive.entries(query), want, JSON.stringify(query));
});
