// The receiver page: takes the key from the link's fragment, fetches the sealed chat from the
// computer, opens it and shows it. Texts and names from the file are other people's words: they
// only ever reach the page as text (textContent, createElement), never as markup.

const doesNotOpen = 'This link does not open the chat.';
const expiredTitle = 'This link has expired.';
const askAgain = 'Ask for a new code on the computer.';
// Items added or dropped at a time while scrolling, and the most kept in the page at once.
const windowStep = 120;
const windowMax = 480;
// Lines indexed between two looks at the page, so that a large chat keeps it responsive.
const indexBudget = 4000;

const page = {
  status: document.getElementById('status'),
  statusTitle: document.getElementById('status-title'),
  statusDetail: document.getElementById('status-detail'),
  header: document.getElementById('header'),
  title: document.getElementById('title'),
  summary: document.getElementById('summary'),
  save: document.getElementById('save'),
  chat: document.getElementById('chat'),
  items: document.getElementById('items'),
};

function setState(state) {
  document.body.dataset.state = state;
}

// Shows a state of the page instead of the chat (whatever of the chat was shown goes).
function showStatus(title, detail, state) {
  page.header.hidden = true;
  page.chat.hidden = true;
  page.items.replaceChildren();
  page.status.hidden = false;
  page.statusTitle.textContent = title;
  page.statusDetail.textContent = detail || '';
  if (state) setState(state);
}

function yieldToPage() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// Reads a response body of at most `limit` bytes into one buffer, telling progress.
async function readBody(response, limit, onProgress) {
  const announced = Number(response.headers.get('Content-Length'));
  if (!Number.isInteger(announced) || announced < 0 || !response.body) {
    const whole = new Uint8Array(await response.arrayBuffer());
    if (whole.length > limit) throw new Error('the body is larger than a transfer can be');
    return whole;
  }
  if (announced > limit) throw new Error('the body is larger than a transfer can be');
  const body = new Uint8Array(announced);
  const reader = response.body.getReader();
  let filled = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (filled + value.length > body.length) throw new Error('the body is longer than it announced');
    body.set(value, filled);
    filled += value.length;
    onProgress(filled, body.length);
  }
  if (filled !== body.length) throw new Error('the body is shorter than it announced');
  return body;
}

function megabytes(bytes) {
  return (bytes / 1048576).toFixed(1) + ' MB';
}

async function receive() {
  // The key must not stay in the address bar, the history or a bookmark.
  const key = decodeKey(location.hash.slice(1));
  history.replaceState(null, '', location.pathname + location.search);
  const ticket = ticketOf(location.pathname);
  if (!key || !ticket) {
    showStatus(doesNotOpen, askAgain, 'failed');
    return;
  }
  const target = transferPathPrefix + ticket;
  showStatus('Opening the chat\u2026', '', 'opening');
  let response;
  try {
    response = await fetch(target, { cache: 'no-store', credentials: 'omit', redirect: 'error', referrerPolicy: 'no-referrer' });
  } catch {
    showStatus('The computer could not be reached.', 'Check that the phone is on the same network as the computer, then open the link again.', 'failed');
    return;
  }
  if (response.status === 410) {
    showStatus(expiredTitle, askAgain, 'expired');
    return;
  }
  if (response.status === 404) {
    showStatus('This chat is no longer offered.', askAgain, 'failed');
    return;
  }
  if (response.status !== 200) {
    showStatus('The computer could not send the chat.', askAgain, 'failed');
    return;
  }
  let sealed;
  try {
    sealed = await readBody(response, maxTransferBytes + nonceBytes + tagBytes, (done, total) => {
      page.statusDetail.textContent = megabytes(done) + ' of ' + megabytes(total);
    });
  } catch {
    showStatus('The chat did not arrive whole.', 'Open the link again.', 'failed');
    return;
  }
  performance.mark('chat-received');
  let bytes;
  try {
    bytes = openSealed(nobleGcm, sealed, key, target);
  } catch {
    showStatus(doesNotOpen, askAgain, 'failed');
    return;
  } finally {
    key.fill(0);
  }
  sealed = null;
  performance.mark('chat-opened');
  await showChat(bytes);
}

// Shows the export file `bytes`: indexes it in steps, then renders the newest messages.
async function showChat(bytes) {
  showStatus('Reading the chat\u2026', '', 'reading');
  const index = new ChatIndex(bytes);
  while (!index.indexMore(indexBudget)) {
    page.statusDetail.textContent = Math.floor((100 * index.indexed) / index.lineCount) + ' %';
    await yieldToPage();
  }
  performance.mark('chat-indexed');
  page.title.textContent = index.title || 'Chat';
  document.title = page.title.textContent;
  const count = index.itemCount;
  page.summary.textContent = count === 1 ? '1 message' : count.toLocaleString() + ' messages';
  if (index.unreadable > 0) page.summary.textContent += ' \u00B7 ' + index.unreadable + ' unreadable lines left out';
  page.save.addEventListener('click', () => save(bytes));
  page.status.hidden = true;
  page.header.hidden = false;
  page.chat.hidden = false;
  new ChatWindow(index).start();
  setState('shown');
  // For profiling, as are the marks before: when the newest messages were put in view.
  performance.mark('chat-shown');
}

// Downloads the export file's bytes exactly as they came.
function save(bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = 'Vantori-History.txt';
  document.body.append(link);
  link.click();
  link.remove();
  // Revoked later: a download still starting needs the address.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The part of a large chat that is in the page: a window of items that grows at the edge the
// reader scrolls to and drops items at the far edge.
class ChatWindow {
  constructor(index) {
    this.index = index;
    this.window = { start: index.itemCount, end: index.itemCount };
    this.pending = false;
  }

  start() {
    this.grow('top');
    page.chat.scrollTop = page.chat.scrollHeight;
    this.fill();
    const soon = () => {
      if (this.pending) return;
      this.pending = true;
      requestAnimationFrame(() => {
        this.pending = false;
        this.fill();
      });
    };
    page.chat.addEventListener('scroll', soon, { passive: true });
    // A taller view (a phone turned, a keyboard closed) may need more items to fill it.
    window.addEventListener('resize', soon);
  }

  // Grows the window while the reader is near an edge that has more items beyond it.
  fill() {
    const chat = page.chat;
    for (let rounds = 0; rounds < 50; rounds += 1) {
      const margin = chat.clientHeight * 1.5;
      if (chat.scrollTop < margin && this.window.start > 0) {
        this.grow('top');
      } else if (chat.scrollHeight - chat.scrollTop - chat.clientHeight < margin && this.window.end < this.index.itemCount) {
        this.grow('bottom');
      } else {
        return;
      }
    }
  }

  grow(edge) {
    const chat = page.chat;
    const list = page.items;
    const next = grownWindow(this.window, this.index.itemCount, edge, windowStep, windowMax);
    // An item that stays: where it is on screen before and after tells how far to scroll so that
    // what the reader sees does not move.
    const anchor = edge === 'top' ? list.firstElementChild : list.lastElementChild;
    const before = anchor ? anchor.getBoundingClientRect().top : 0;
    const added = document.createDocumentFragment();
    if (edge === 'top') {
      for (let item = next.start; item < this.window.start; item += 1) added.append(this.render(item));
      list.prepend(added);
      while (list.lastElementChild && Number(list.lastElementChild.dataset.index) >= next.end) list.lastElementChild.remove();
    } else {
      for (let item = this.window.end; item < next.end; item += 1) added.append(this.render(item));
      list.append(added);
      while (list.firstElementChild && Number(list.firstElementChild.dataset.index) < next.start) list.firstElementChild.remove();
    }
    if (anchor) chat.scrollTop += anchor.getBoundingClientRect().top - before;
    this.window = next;
  }

  render(item) {
    const index = this.index;
    const record = index.itemRecord(item) || {};
    const view = messageView(record, (id) => index.recordOfId(id), (id) => index.reactionsOn(id));
    const node = element('div', 'item ' + (view.kind === 'system' ? 'system' : view.outgoing ? 'out' : 'in'));
    node.dataset.index = String(item);
    if (index.startsDay(item) && view.date) node.append(element('h2', 'day', dayFormat.format(view.date)));
    if (view.kind === 'system') {
      node.append(element('p', 'notice', view.text || 'System notice'));
      return node;
    }
    // Every message names its sender for screen readers; the name shows where a run begins.
    const shown = !view.outgoing && index.startsRun(item);
    node.append(element('p', shown ? 'who' : 'who quiet', view.sender));
    const bubble = element('div', 'bubble');
    if (view.reply) {
      const quote = element('blockquote', 'reply');
      if (view.reply.found) {
        quote.append(element('span', 'reply-who', view.reply.sender));
        quote.append(element('span', 'reply-text', view.reply.text));
      } else {
        quote.append(element('span', 'reply-text', 'A message that is not in this chat'));
      }
      bubble.append(quote);
    }
    if (view.text) {
      const text = element('p', 'text', view.text);
      text.dir = 'auto';
      bubble.append(text);
    }
    if (view.photos > 0) bubble.append(element('p', 'media', '\uD83D\uDCF7 ' + photoText(view.photos)));
    else if (view.attachment) bubble.append(element('p', 'media', '\uD83D\uDCCE Attachment'));
    else if (!view.text) bubble.append(element('p', 'media', 'No text'));
    if (view.date) {
      const time = element('time', 'time', timeFormat.format(view.date));
      time.dateTime = view.date.toISOString();
      bubble.append(time);
    }
    node.append(bubble);
    if (view.reactions.length > 0) {
      const marks = element('ul', 'reactions');
      for (const reaction of view.reactions) {
        const mark = element('li', 'reaction', reaction.count > 1 ? reaction.mark + ' ' + reaction.count : reaction.mark);
        mark.dataset.kind = reaction.kind;
        mark.title = reaction.senders.join(', ');
        marks.append(mark);
      }
      node.append(marks);
    }
    return node;
  }
}

receive().catch(() => {
  showStatus('The chat could not be shown.', 'Open the link again.', 'failed');
});
