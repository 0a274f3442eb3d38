// The receiver page's own logic without the page: the link's key and ticket, opening the sealed
// body, and an export file turned into what the page shows. No DOM here; the tests run it in Node.

// Marks under a message, by the export file's reaction kinds, in the order they are shown.
const reactionMarks = {
  love: '\u2764\uFE0F',
  like: '\uD83D\uDC4D',
  dislike: '\uD83D\uDC4E',
  laugh: '\uD83D\uDE02',
  emphasize: '\u203C\uFE0F',
  question: '\u2753',
};

// The largest export file a transfer serves, and the sealed body around it (nonce and tag).
const maxTransferBytes = 67108864;
const nonceBytes = 12;
const tagBytes = 16;

// The path prefixes of the page and of the sealed body it fetches.
const pagePathPrefix = '/r/';
const transferPathPrefix = '/v1/transfer/';

// The key of the link's fragment: URL-safe base64 without "=" of 16, 24 or 32 bytes, as a
// Uint8Array; null for anything else.
function decodeKey(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]+$/.test(text) || text.length % 4 === 1) return null;
  const standard = text.replace(/-/g, '+').replace(/_/g, '/');
  let binary;
  try {
    binary = atob(standard + '='.repeat((4 - (standard.length % 4)) % 4));
  } catch {
    return null;
  }
  if (binary.length !== 16 && binary.length !== 24 && binary.length !== 32) return null;
  // Only the canonical spelling: unused low bits of the last character must be zero.
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  if (encodeKey(bytes) !== text) return null;
  return bytes;
}

// URL-safe base64 without "=" of `bytes`.
function encodeKey(bytes) {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The ticket of a page path "/r/TICKET" (URL-safe base64 characters only); null otherwise.
function ticketOf(pathname) {
  if (typeof pathname !== 'string' || !pathname.startsWith(pagePathPrefix)) return null;
  const ticket = pathname.slice(pagePathPrefix.length);
  return /^[A-Za-z0-9_-]+$/.test(ticket) ? ticket : null;
}

// The export file's bytes from a sealed body (nonce, ciphertext, tag) opened with `gcm` (the
// vendored AES-GCM) under `key`, the associated data being the request target the page sent.
// Throws when the tag does not match: nothing of an unauthenticated body is returned.
function openSealed(gcm, sealed, key, target) {
  if (!(sealed instanceof Uint8Array) || sealed.length < nonceBytes + tagBytes) {
    throw new Error('the body is too short to be sealed');
  }
  const aad = new TextEncoder().encode(target);
  return gcm(key, sealed.subarray(0, nonceBytes), aad).decrypt(sealed.subarray(nonceBytes));
}

// The kind of a record: its "recordKind"; in files from before kinds were written, a reaction
// when it has a "reactionKind", else a message.
function kindOf(record) {
  if (typeof record.recordKind === 'string') return record.recordKind;
  return typeof record.reactionKind === 'string' ? 'reaction' : 'message';
}

// A number that orders local calendar days (year, month, day in the current time zone).
function dayNumber(date) {
  return date.getFullYear() * 10000 + (date.getMonth() + 1) * 100 + date.getDate();
}

const textOf = (value) => (typeof value === 'string' ? value : '');

// Everything the page needs of an export file before it shows a message: where each line lies,
// which lines are shown (messages and system notices; reactions are marks, not items), their
// days and senders, the line of every record id and the reactions standing on each message.
// Built in steps (indexMore) so that a large file does not hold the page up.
class ChatIndex {
  constructor(bytes) {
    this.bytes = bytes;
    this.decoder = new TextDecoder('utf-8');
    let lines = 0;
    for (let at = 0; at < bytes.length;) {
      const end = bytes.indexOf(10, at);
      lines += 1;
      if (end < 0) break;
      at = end + 1;
    }
    this.starts = new Uint32Array(lines);
    this.ends = new Uint32Array(lines);
    let count = 0;
    for (let at = 0; at < bytes.length;) {
      let end = bytes.indexOf(10, at);
      if (end < 0) end = bytes.length;
      if (end > at) {
        this.starts[count] = at;
        this.ends[count] = end;
        count += 1;
      }
      at = end + 1;
    }
    this.lineCount = count;
    // Shown items, in file order: their line, day, sender (index into `senders`) and flags.
    this.items = new Uint32Array(count);
    this.itemDays = new Int32Array(count);
    this.itemSenders = new Int32Array(count);
    this.itemFlags = new Uint8Array(count);
    this.itemCount = 0;
    this.senders = [];
    this.senderIndex = new Map();
    this.lineOfId = new Map();
    // Reactions by target id: sender key -> { kind, sender }, in the order they were given.
    this.reactions = new Map();
    this.unreadable = 0;
    this.title = '';
    this.indexed = 0;
  }

  // The record of line `line` (0-based among non-empty lines); null when it does not parse.
  record(line) {
    try {
      const value = JSON.parse(this.decoder.decode(this.bytes.subarray(this.starts[line], this.ends[line])));
      return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  // Indexes up to `budget` more lines; true once every line is indexed.
  indexMore(budget) {
    const stop = Math.min(this.lineCount, this.indexed + budget);
    for (let line = this.indexed; line < stop; line += 1) this.indexLine(line);
    this.indexed = stop;
    return this.indexed === this.lineCount;
  }

  indexLine(line) {
    const record = this.record(line);
    if (record === null) {
      this.unreadable += 1;
      return;
    }
    if (typeof record.conversationName === 'string') this.title = record.conversationName;
    const kind = kindOf(record);
    const who = senderKey(record);
    if (kind === 'reaction' || kind === 'reaction-removal') {
      const target = textOf(record.reactionTargetID);
      if (!target) return;
      let standing = this.reactions.get(target);
      if (kind === 'reaction') {
        if (!standing) this.reactions.set(target, (standing = new Map()));
        // One reaction per person and message: a new one replaces the old.
        standing.delete(who);
        standing.set(who, { kind: textOf(record.reactionKind), sender: textOf(record.sender) });
      } else if (standing && standing.get(who) && standing.get(who).kind === textOf(record.reactionKind)) {
        standing.delete(who);
      }
      return;
    }
    if (typeof record.id === 'string') this.lineOfId.set(record.id, line);
    const item = this.itemCount;
    this.itemCount += 1;
    this.items[item] = line;
    const date = new Date(textOf(record.date));
    this.itemDays[item] = Number.isNaN(date.getTime()) ? 0 : dayNumber(date);
    let sender = this.senderIndex.get(who);
    if (sender === undefined) {
      sender = this.senders.length;
      this.senders.push(who);
      this.senderIndex.set(who, sender);
    }
    this.itemSenders[item] = sender;
    this.itemFlags[item] = (record.isOutgoing === true ? 1 : 0) | (kind === 'system' ? 2 : 0);
  }

  // True when item `item` opens a new day: the first item, or one on another day than the item before.
  startsDay(item) {
    return item === 0 || this.itemDays[item] !== this.itemDays[item - 1];
  }

  // True when item `item` opens a run of one sender's messages, which shows the sender's name.
  startsRun(item) {
    if (this.startsDay(item)) return true;
    if ((this.itemFlags[item - 1] & 2) !== 0) return true;
    return this.itemSenders[item] !== this.itemSenders[item - 1];
  }

  // The record of shown item `item`.
  itemRecord(item) {
    return this.record(this.items[item]);
  }

  // The record with id `id`; null when the file does not hold it.
  recordOfId(id) {
    const line = this.lineOfId.get(id);
    return line === undefined ? null : this.record(line);
  }

  // The reactions standing on the message with id `id`, as reactionView gives them.
  reactionsOn(id) {
    return reactionView(this.reactions.get(id));
  }
}

// Who a record is from, for runs and reactions: its "senderID", else "Me" or its "sender".
function senderKey(record) {
  if (typeof record.senderID === 'string' && record.senderID) return record.senderID;
  return record.isOutgoing === true ? 'messages:self' : 'sender:' + textOf(record.sender);
}

// Standing reactions (sender key -> { kind, sender }) as the marks under a message: one per kind,
// in reactionMarks order, with how many gave it and their names.
function reactionView(standing) {
  if (!standing || standing.size === 0) return [];
  const byKind = new Map();
  for (const { kind, sender } of standing.values()) {
    if (!byKind.has(kind)) byKind.set(kind, []);
    byKind.get(kind).push(sender);
  }
  const known = Object.keys(reactionMarks);
  const kinds = [...byKind.keys()].sort((a, b) => rank(known, a) - rank(known, b));
  return kinds.map((kind) => ({
    kind,
    mark: reactionMarks[kind] || '\u2022',
    count: byKind.get(kind).length,
    senders: byKind.get(kind),
  }));
}

function rank(list, value) {
  const at = list.indexOf(value);
  return at < 0 ? list.length : at;
}

// Replies quote at most this many characters of their target.
const quoteLength = 140;

// What one shown record looks like: a system notice or a message with its sender, text, time,
// photo and attachment marks, the quoted message it replies to and the reactions under it.
// `recordOfId` finds a record by id (null when absent), `reactionsOn` the marks on an id.
function messageView(record, recordOfId, reactionsOn) {
  const date = new Date(textOf(record.date));
  const unavailable = record.textUnavailable === true || textOf(record.body).trim() === '';
  const photos = Number.isInteger(record.photoCount) && record.photoCount > 0 ? record.photoCount : 0;
  const view = {
    kind: kindOf(record) === 'system' ? 'system' : 'message',
    outgoing: record.isOutgoing === true,
    sender: textOf(record.sender),
    text: unavailable ? '' : textOf(record.body),
    date: Number.isNaN(date.getTime()) ? null : date,
    photos,
    attachment: photos === 0 && Number.isInteger(record.attachmentCount) && record.attachmentCount > 0,
    reply: null,
    reactions: typeof record.id === 'string' ? reactionsOn(record.id) : [],
  };
  if (typeof record.replyToID === 'string' && record.replyToID) {
    const target = recordOfId(record.replyToID);
    view.reply = target
      ? { found: true, sender: textOf(target.sender), text: excerpt(target) }
      : { found: false, sender: '', text: '' };
  }
  return view;
}

// The start of a record's text for a quote, on one line.
function excerpt(record) {
  const text = textOf(record.body).replace(/\s+/g, ' ').trim();
  if (text) return Array.from(text).length > quoteLength ? Array.from(text).slice(0, quoteLength).join('') + '\u2026' : text;
  const photos = Number.isInteger(record.photoCount) ? record.photoCount : 0;
  return photos > 0 ? photoText(photos) : 'Attachment';
}

// "Photo" or "N photos".
function photoText(count) {
  return count === 1 ? 'Photo' : count + ' photos';
}

// The rendered window [start, end) of `count` items after growing by `step` items at `edge`
// ("top" or "bottom"), then cut on the far side to at most `max` items. Pure.
function grownWindow(window, count, edge, step, max) {
  let { start, end } = window;
  if (edge === 'top') {
    start = Math.max(0, start - step);
    if (end - start > max) end = start + max;
  } else {
    end = Math.min(count, end + step);
    if (end - start > max) start = end - max;
  }
  return { start, end };
}
