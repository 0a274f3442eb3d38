// The receiver page's own logic, run in Node: the link's key and ticket, opening a sealed body,
// an export file indexed into items, days, runs, reactions and replies, and the scroll window.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const web = new URL('../../web/', import.meta.url);
const load = (name) => readFileSync(new URL(name, web), 'utf8');
// The page's scripts in one function scope, as the page holds them.
const page = new Function(`${load('noble_gcm.js')}\n${load('receiver_view.js')}
  return { nobleGcm, decodeKey, encodeKey, ticketOf, openSealed, kindOf, ChatIndex, messageView, grownWindow, photoText };`)();

const encoder = new TextEncoder();
const lines = (records) => encoder.encode(records.map((r) => (typeof r === 'string' ? r : JSON.stringify(r)) + '\n').join(''));

let nextRow = 1;
// A record as the exporter writes it, with what a case changes.
function record(fields) {
  const row = nextRow++;
  return {
    attachmentCount: 0,
    body: `text ${row}`,
    conversationID: 'iMessage;+;chat1',
    conversationName: 'Chat',
    date: '2024-03-05T09:00:00.000Z',
    id: `mac:iMessage;+;chat1:${row}`,
    isOutgoing: false,
    recordKind: 'message',
    sender: 'Maya',
    senderID: 'messages:handle:+15550100101',
    textUnavailable: false,
    ...fields,
  };
}

function withZone(zone, body) {
  const before = process.env.TZ;
  process.env.TZ = zone;
  try {
    return body();
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
}

test('the key of the fragment is URL-safe base64 of 16, 24 or 32 bytes, spelled one way only', () => {
  const key32 = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 251);
  const cases = [
    { text: page.encodeKey(key32), bytes: key32 },
    { text: page.encodeKey(new Uint8Array(16).fill(0xfb)), bytes: new Uint8Array(16).fill(0xfb) },
    { text: page.encodeKey(new Uint8Array(24).fill(0xff)), bytes: new Uint8Array(24).fill(0xff) },
    { text: page.encodeKey(new Uint8Array(31)), bytes: null },
    { text: page.encodeKey(new Uint8Array(33)), bytes: null },
    { text: page.encodeKey(key32) + '=', bytes: null },
    { text: page.encodeKey(key32).replace(/-/g, '+').replace(/_/g, '/'), bytes: null },
    { text: page.encodeKey(new Uint8Array(32)).slice(0, -1) + 'B', bytes: null },  // unused bits set
    { text: '', bytes: null },
    { text: 'a b', bytes: null },
    { text: undefined, bytes: null },
  ];
  assert.ok(/[-_]/.test(cases[0].text), 'the first key spells - or _');
  for (const c of cases) {
    const decoded = page.decodeKey(c.text);
    assert.deepEqual(decoded === null ? null : [...decoded], c.bytes === null ? null : [...c.bytes], String(c.text));
  }
});

test('the ticket comes from a /r/ path of URL-safe characters only', () => {
  const cases = [
    ['/r/abc_DEF-123', 'abc_DEF-123'],
    ['/r/', null],
    ['/r/a/b', null],
    ['/r/a%20b', null],
    ['/x/abc', null],
    ['/r', null],
  ];
  for (const [path, ticket] of cases) assert.equal(page.ticketOf(path), ticket, path);
});

test('a sealed body opens only with its key and the target the page sent', () => {
  const key = crypto.randomBytes(32);
  const target = '/v1/transfer/' + 'T'.repeat(43);
  const plain = encoder.encode('{"body":"hello"}\n'.repeat(500));
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.from(target));
  const sealed = new Uint8Array(Buffer.concat([nonce, cipher.update(plain), cipher.final(), cipher.getAuthTag()]));

  assert.deepEqual(page.openSealed(page.nobleGcm, sealed, new Uint8Array(key), target), plain);
  const flipped = (at) => {
    const copy = sealed.slice();
    copy[at] ^= 0x80;
    return copy;
  };
  const otherKey = new Uint8Array(key);
  otherKey[31] ^= 1;
  const failures = [
    ['a nonce byte', flipped(0), key, target],
    ['a ciphertext byte', flipped(100), key, target],
    ['a tag byte', flipped(sealed.length - 1), key, target],
    ['another target', sealed, key, target + '?x'],
    ['another key', sealed, otherKey, target],
    ['a body shorter than nonce and tag', sealed.subarray(0, 27), key, target],
    ['the tag cut off', sealed.subarray(0, sealed.length - 16), key, target],
  ];
  for (const [name, body, withKey, withTarget] of failures) {
    assert.throws(() => page.openSealed(page.nobleGcm, body, new Uint8Array(withKey), withTarget), Error, name);
  }
});

test('an export file indexes into shown items in file order, reactions left out', () => {
  const records = [
    record({ body: 'one' }),
    record({ recordKind: 'reaction', reactionKind: 'love', reactionTargetID: 'x', body: 'Loved' }),
    record({ recordKind: 'system', body: 'Maya named the group', sender: 'Maya' }),
    record({ body: 'two', isOutgoing: true, sender: 'Me', senderID: 'messages:self' }),
    record({ recordKind: 'reaction-removal', reactionKind: 'love', reactionTargetID: 'x' }),
  ];
  const bytes = lines([...records.slice(0, 2), '', 'not json', '[1,2]', ...records.slice(2)]);
  const index = new page.ChatIndex(bytes);
  assert.equal(index.indexMore(1e9), true);
  assert.equal(index.itemCount, 3);
  assert.deepEqual([0, 1, 2].map((i) => index.itemRecord(i).body), ['one', 'Maya named the group', 'two']);
  assert.deepEqual([...index.itemFlags.subarray(0, 3)], [0, 2, 1]);
  assert.equal(index.unreadable, 2);
  assert.equal(index.recordOfId(records[3].id).body, 'two');
  assert.equal(index.recordOfId('mac:none:1'), null);
});

test('indexing in small steps gives what one step gives, with or without a last line feed', () => {
  const records = Array.from({ length: 50 }, (_, i) => record({ body: `m${i}`, conversationName: `Title ${i}`,
    date: new Date(Date.UTC(2024, 0, 1 + Math.floor(i / 7), i % 24)).toISOString() }));
  const whole = lines(records);
  const cases = [
    ['one step', whole, 1e9],
    ['steps of one line', whole, 1],
    ['steps of seven lines', whole, 7],
    ['no last line feed', whole.subarray(0, whole.length - 1), 3],
  ];
  const summary = (index) => ({
    items: [...index.items.subarray(0, index.itemCount)],
    days: [...index.itemDays.subarray(0, index.itemCount)],
    title: index.title,
    texts: Array.from({ length: index.itemCount }, (_, i) => index.itemRecord(i).body),
  });
  let expected;
  for (const [name, bytes, budget] of cases) {
    const index = new page.ChatIndex(bytes);
    let steps = 0;
    while (!index.indexMore(budget)) steps += 1;
    assert.ok(steps < 100, name);
    const got = summary(index);
    if (expected === undefined) expected = got;
    assert.deepEqual(got, expected, name);
  }
  assert.equal(expected.title, 'Title 49');
  assert.equal(expected.texts.length, 50);
});

test('reactions stand as the latest of each person, removals take back only their own kind', () => {
  const target = record({ body: 'target' });
  const other = record({ body: 'other' });
  const react = (kind, sender, removal = false, on = target) => record({
    recordKind: removal ? 'reaction-removal' : 'reaction', reactionKind: kind, reactionTargetID: on.id,
    sender, senderID: sender === 'Me' ? 'messages:self' : `messages:handle:${sender}`, isOutgoing: sender === 'Me',
  });
  const cases = [
    { name: 'one love', given: [react('love', 'Ana')], marks: [['love', 1, ['Ana']]] },
    { name: 'two people, shown in mark order', given: [react('question', 'Ana'), react('like', 'Me')],
      marks: [['like', 1, ['Me']], ['question', 1, ['Ana']]] },
    { name: 'a new reaction replaces the old', given: [react('laugh', 'Ana'), react('love', 'Ana')],
      marks: [['love', 1, ['Ana']]] },
    { name: 'removal of the same kind', given: [react('like', 'Ana'), react('like', 'Ana', true)], marks: [] },
    { name: 'removal of another kind does nothing', given: [react('like', 'Ana'), react('love', 'Ana', true)],
      marks: [['like', 1, ['Ana']]] },
    { name: 'another person\'s removal does nothing', given: [react('like', 'Ana'), react('like', 'Bo', true)],
      marks: [['like', 1, ['Ana']]] },
    { name: 'counted per kind', given: [react('like', 'Ana'), react('like', 'Bo'), react('like', 'Me')],
      marks: [['like', 3, ['Ana', 'Bo', 'Me']]] },
    { name: 'on another message', given: [react('like', 'Ana', false, other)], marks: [] },
    { name: 'a reaction before its message', given: [react('like', 'Ana')], before: true, marks: [['like', 1, ['Ana']]] },
  ];
  for (const c of cases) {
    const ordered = c.before ? [...c.given, target, other] : [target, other, ...c.given];
    const index = new page.ChatIndex(lines(ordered));
    index.indexMore(1e9);
    const marks = index.reactionsOn(target.id).map((m) => [m.kind, m.count, m.senders]);
    assert.deepEqual(marks, c.marks, c.name);
  }
  const index = new page.ChatIndex(lines([target, react('emphasize', 'Ana'), react('dislike', 'Bo')]));
  index.indexMore(1e9);
  assert.deepEqual(index.reactionsOn(target.id).map((m) => m.mark), ['\u{1F44E}', '\u203C\uFE0F']);
});

test('files from before record kinds treat a record with a reaction kind as a reaction', () => {
  const cases = [
    [{ recordKind: 'system' }, 'system'],
    [{ reactionKind: 'love' }, 'reaction'],
    [{}, 'message'],
  ];
  for (const [fields, kind] of cases) assert.equal(page.kindOf(fields), kind, JSON.stringify(fields));
});

test('days begin where the local date changes in the time zone of the phone', () => {
  // 09:00 and 20:00 UTC on 5 March, 08:00 UTC on 6 March.
  const dates = ['2024-03-05T09:00:00.000Z', '2024-03-05T20:00:00.000Z', '2024-03-06T08:00:00.000Z'];
  const cases = [
    ['UTC', [true, false, true]],
    ['Asia/Tokyo', [true, true, false]],
    ['America/New_York', [true, false, true]],
    ['Pacific/Kiritimati', [true, true, false]],
    ['America/Anchorage', [true, false, false]],
  ];
  for (const [zone, expected] of cases) {
    const starts = withZone(zone, () => {
      const index = new page.ChatIndex(lines(dates.map((date) => record({ date }))));
      index.indexMore(1e9);
      return dates.map((_, i) => index.startsDay(i));
    });
    assert.deepEqual(starts, expected, zone);
  }
});

test('a sender\'s name shows where a run of their messages begins', () => {
  const maya = { sender: 'Maya', senderID: 'messages:handle:maya' };
  const ana = { sender: 'Ana', senderID: 'messages:handle:ana' };
  const me = { sender: 'Me', senderID: 'messages:self', isOutgoing: true };
  const sequence = [
    record({ ...maya }),
    record({ ...maya }),
    record({ ...ana }),
    record({ ...me }),
    record({ ...me }),
    record({ ...ana, recordKind: 'system' }),
    record({ ...ana }),
    record({ ...ana, date: '2024-03-07T09:00:00.000Z' }),
    record({ ...ana, date: '2024-03-07T09:01:00.000Z' }),
    // Same name, another person: a new run.
    record({ sender: 'Ana', senderID: 'messages:handle:other-ana', date: '2024-03-07T09:02:00.000Z' }),
  ];
  const index = new page.ChatIndex(lines(sequence));
  index.indexMore(1e9);
  const runs = withZone('UTC', () => sequence.map((_, i) => index.startsRun(i)));
  assert.deepEqual(runs, [true, false, true, true, false, true, true, true, false, true]);
});

test('a record shows as a notice or a message with its marks, its quote and its reactions', () => {
  const quoted = record({ body: 'x'.repeat(139) + '\u{1F600}\u{1F600}', sender: 'Ana' });
  const album = record({ body: '', textUnavailable: true, photoCount: 2, attachmentCount: 1, sender: 'Bo' });
  const byId = new Map([[quoted.id, quoted], [album.id, album]]);
  const find = (id) => byId.get(id) || null;
  const reactions = (id) => (id === quoted.id ? [{ kind: 'like' }] : []);
  const cases = [
    { name: 'plain', record: record({ body: 'hi' }), view: { kind: 'message', text: 'hi', photos: 0, attachment: false, reply: null } },
    { name: 'notice', record: record({ recordKind: 'system', body: 'renamed' }), view: { kind: 'system', text: 'renamed' } },
    { name: 'white space only', record: record({ body: '  \n ', textUnavailable: true }), view: { text: '', attachment: false } },
    { name: 'one photo', record: record({ body: '', textUnavailable: true, photoCount: 1, attachmentCount: 1 }), view: { photos: 1, attachment: false } },
    { name: 'another attachment', record: record({ body: 'see', attachmentCount: 1 }), view: { text: 'see', photos: 0, attachment: true } },
    { name: 'a zero photo count is an attachment', record: record({ body: '', textUnavailable: true, photoCount: 0, attachmentCount: 1 }), view: { photos: 0, attachment: true } },
    { name: 'reply, cut at 140 characters', record: record({ replyToID: quoted.id }),
      view: { reply: { found: true, sender: 'Ana', text: 'x'.repeat(139) + '\u{1F600}\u2026' } } },
    { name: 'reply to photos', record: record({ replyToID: album.id }), view: { reply: { found: true, sender: 'Bo', text: '2 photos' } } },
    { name: 'reply to a message not in the file', record: record({ replyToID: 'mac:gone:1' }), view: { reply: { found: false, sender: '', text: '' } } },
    { name: 'outgoing', record: record({ isOutgoing: true, sender: 'Me' }), view: { outgoing: true, sender: 'Me' } },
    { name: 'bad date', record: record({ date: 'yesterday' }), view: { date: null } },
    { name: 'reactions looked up by id', record: quoted, view: { reactions: [{ kind: 'like' }] } },
  ];
  for (const c of cases) {
    const view = page.messageView(c.record, find, reactions);
    for (const [key, value] of Object.entries(c.view)) assert.deepEqual(view[key], value, `${c.name}: ${key}`);
  }
  assert.equal(page.messageView(record({}), find, reactions).date.toISOString(), '2024-03-05T09:00:00.000Z');
  assert.deepEqual([1, 2, 12].map(page.photoText), ['Photo', '2 photos', '12 photos']);
});

test('the scroll window grows at the edge read and keeps at most its size', () => {
  const cases = [
    [{ start: 1000, end: 1000 }, 1000, 'top', 120, 480, { start: 880, end: 1000 }],
    [{ start: 100, end: 300 }, 1000, 'top', 120, 480, { start: 0, end: 300 }],
    [{ start: 520, end: 1000 }, 1000, 'top', 120, 480, { start: 400, end: 880 }],
    [{ start: 0, end: 480 }, 1000, 'top', 120, 480, { start: 0, end: 480 }],
    [{ start: 400, end: 880 }, 1000, 'bottom', 120, 480, { start: 520, end: 1000 }],
    [{ start: 900, end: 950 }, 1000, 'bottom', 120, 480, { start: 900, end: 1000 }],
    [{ start: 0, end: 0 }, 0, 'top', 120, 480, { start: 0, end: 0 }],
  ];
  for (const [window, count, edge, step, max, expected] of cases) {
    assert.deepEqual(page.grownWindow(window, count, edge, step, max), expected, JSON.stringify([window, edge]));
  }
});
