#!/usr/bin/env node
// Makes web/noble_gcm.js, the AES-GCM part of the vendored @noble/ciphers that the receiver page
// inlines: the top-level declarations that `gcm` of aes.js needs, taken unchanged from utils.js,
// _polyval.js and aes.js (each module in a function scope of its own, `export` dropped, comments
// between declarations left out). Checks the vendored files against their SHA256SUMS first.
//
// Usage: node web/make_gcm_bundle.mjs            writes web/noble_gcm.js
//        node web/make_gcm_bundle.mjs --check    exits 1 unless web/noble_gcm.js is what it would write
//        node web/make_gcm_bundle.mjs --stdout   prints the bundle
// Plain Node, no packages: nothing is fetched.

import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const webDir = dirname(fileURLToPath(import.meta.url));
const vendorDir = join(webDir, 'vendor', 'noble-ciphers');
const bundlePath = join(webDir, 'noble_gcm.js');
// Dependencies first.
const modules = ['utils.js', '_polyval.js', 'aes.js'];
const root = { module: 'aes.js', name: 'gcm' };

function fail(message) {
  process.stderr.write(`make_gcm_bundle: ${message}\n`);
  process.exit(1);
}

function verifyChecksums() {
  const sums = readFileSync(join(vendorDir, 'SHA256SUMS'), 'utf8').trim().split('\n');
  const listed = new Set();
  for (const line of sums) {
    const match = /^([0-9a-f]{64}) {2}(\S+)$/.exec(line);
    if (!match) fail(`malformed SHA256SUMS line: ${line}`);
    const [, expected, file] = match;
    const actual = createHash('sha256').update(readFileSync(join(vendorDir, file))).digest('hex');
    if (actual !== expected) fail(`${file} does not match its checksum in SHA256SUMS`);
    listed.add(file);
  }
  for (const file of [...modules, 'LICENSE', 'package.json']) {
    if (!listed.has(file)) fail(`${file} has no checksum in SHA256SUMS`);
  }
}

// --- a small tokenizer, enough for the compiler output of this library ---

// After these a '/' starts a regular expression; after anything else it divides.
const beforeRegex = new Set('( , = : [ ! & | ? { } ; + - * % < > ~ ^ => && || ?? == === != !== <= >= += -= *= /= return typeof case do else in of new delete void throw'.split(' '));

function tokenize(source) {
  const tokens = [];
  // Open brackets; a '${' of a template literal is kept as 'template'.
  const stack = [];
  let i = 0;
  let last = null;
  const push = (type, value, start) => {
    const token = { type, value, start, end: i, depth: stack.length };
    tokens.push(token);
    if (type !== 'comment') last = token;
    return token;
  };
  const readTemplate = (start) => {
    // i is just past '`' or a '}' that closed '${'.
    while (i < source.length) {
      const c = source[i];
      if (c === '\\') { i += 2; continue; }
      if (c === '`') { i += 1; push('template', source.slice(start, i), start); return; }
      if (c === '$' && source[i + 1] === '{') {
        i += 2;
        push('template', source.slice(start, i), start);
        stack.push('template');
        return;
      }
      i += 1;
    }
    fail('unterminated template literal');
  };
  while (i < source.length) {
    const c = source[i];
    const start = i;
    if (/\s/.test(c)) { i += 1; continue; }
    if (c === '/' && source[i + 1] === '/') {
      while (i < source.length && source[i] !== '\n') i += 1;
      push('comment', source.slice(start, i), start);
      continue;
    }
    if (c === '/' && source[i + 1] === '*') {
      const close = source.indexOf('*/', i + 2);
      if (close < 0) fail('unterminated comment');
      i = close + 2;
      push('comment', source.slice(start, i), start);
      continue;
    }
    if (c === '"' || c === "'") {
      i += 1;
      while (i < source.length && source[i] !== c) {
        if (source[i] === '\\') i += 1;
        if (source[i] === '\n') fail('line break in a string');
        i += 1;
      }
      i += 1;
      push('string', source.slice(start, i), start);
      continue;
    }
    if (c === '`') { i += 1; readTemplate(start); continue; }
    if (/[A-Za-z_$]/.test(c)) {
      while (i < source.length && /[\w$]/.test(source[i])) i += 1;
      push('name', source.slice(start, i), start);
      continue;
    }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(source[i + 1]))) {
      while (i < source.length && /[\w.]/.test(source[i])) i += 1;
      push('number', source.slice(start, i), start);
      continue;
    }
    if (c === '/') {
      const regexAllowed = last === null || ((last.type === 'punct' || last.type === 'name') && beforeRegex.has(last.value));
      if (regexAllowed) {
        i += 1;
        let inClass = false;
        while (i < source.length && (inClass || source[i] !== '/')) {
          if (source[i] === '\\') i += 1;
          else if (source[i] === '[') inClass = true;
          else if (source[i] === ']') inClass = false;
          else if (source[i] === '\n') fail('line break in a regular expression');
          i += 1;
        }
        i += 1;
        while (i < source.length && /[a-z]/.test(source[i])) i += 1;
        push('regex', source.slice(start, i), start);
        continue;
      }
    }
    if (c === '{' || c === '(' || c === '[') {
      i += 1;
      push('punct', c, start);
      stack.push(c);
      continue;
    }
    if (c === '}' || c === ')' || c === ']') {
      const open = stack.pop();
      if (open === undefined) fail('unbalanced brackets');
      if (open === 'template') {
        if (c !== '}') fail('unbalanced template literal');
        i += 1;
        readTemplate(start);
        continue;
      }
      i += 1;
      const token = push('punct', c, start);
      token.depth = stack.length;
      continue;
    }
    const three = source.slice(i, i + 3);
    const two = source.slice(i, i + 2);
    const op = ['===', '!==', '>>>', '...', '**=', '<<=', '>>=', '&&=', '||=', '??='].includes(three) ? three
      : ['=>', '&&', '||', '??', '==', '!=', '<=', '>=', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '<<', '>>', '++', '--', '**', '?.'].includes(two) ? two
        : c;
    i += op.length;
    push('punct', op, start);
  }
  if (stack.length) fail('unbalanced brackets at the end');
  return tokens;
}

// --- top-level statements ---

// Splits a module into its top-level statements: imports, declarations and anything else, each
// with its source text, the names it declares and the names it mentions.
function statements(source, file) {
  const tokens = tokenize(source);
  const result = [];
  let current = null;
  const finish = (endToken) => {
    current.text = source.slice(current.start, endToken.end);
    result.push(current);
    current = null;
  };
  for (let t = 0; t < tokens.length; t += 1) {
    const token = tokens[t];
    if (token.type === 'comment' && current === null) continue;
    if (current === null) {
      current = { start: token.start, tokens: [] };
    }
    if (token.type !== 'comment') current.tokens.push(token);
    if (token.depth !== 0) continue;
    const head = current.tokens.filter((k) => k.value !== 'export');
    const isBlockDeclaration = head.length > 0 && (head[0].value === 'function' || head[0].value === 'class' ||
      (head[0].value === 'async' && head[1] && head[1].value === 'function'));
    if (token.type === 'punct' && token.value === ';') {
      finish(token);
    } else if (isBlockDeclaration && token.type === 'punct' && token.value === '}') {
      // A class's or function's closing brace ends the statement, unless an 'extends' clause or
      // the like is still open (it is not, in this library: checked by compiling each statement).
      finish(token);
    }
  }
  if (current !== null) fail(`${file}: a statement at the end is not terminated`);

  for (const statement of result) {
    const words = statement.tokens;
    statement.exported = words[0].value === 'export';
    const body = statement.exported ? words.slice(1) : words;
    statement.kind = statement.exported && body[0].value === '{' ? 'export-list' : body[0].value;
    statement.declares = [];
    statement.imports = [];
    if (statement.kind === 'import') {
      // import { a, b, } from './x.js';
      const from = body.findIndex((k) => k.value === 'from');
      statement.from = JSON.parse(body[from + 1].value.replace(/^'|'$/g, '"'));
      for (const k of body.slice(1, from)) {
        if (k.type === 'name') statement.imports.push(k.value);
        else if (!['{', '}', ','].includes(k.value)) fail(`${file}: import form not handled: ${statement.text}`);
      }
    } else if (statement.kind === 'export-list') {
      // export { a as b }: other names for declarations; the bundle exports gcm alone.
    } else if (statement.kind === 'function' || statement.kind === 'class') {
      statement.declares.push(body[1].value);
    } else if (statement.kind === 'async') {
      statement.declares.push(body[2].value);
    } else if (statement.kind === 'const' || statement.kind === 'let' || statement.kind === 'var') {
      // Declarators are separated by commas at the statement's own depth.
      let expectName = true;
      for (const k of body.slice(1)) {
        if (k.depth !== 0) continue;
        if (expectName) {
          if (k.type !== 'name') fail(`${file}: destructuring declaration not handled: ${statement.text.slice(0, 80)}`);
          statement.declares.push(k.value);
          expectName = false;
        } else if (k.type === 'punct' && k.value === ',') {
          expectName = true;
        }
      }
    } else {
      fail(`${file}: top-level statement not handled: ${statement.text.slice(0, 80)}`);
    }
    // Every name it mentions, except property names: after a dot, object keys ('{ name:' or
    // ', name:') and method names ('name(...) {' without 'function'). Taking more than it needs
    // would be harmless, only larger.
    statement.mentions = new Set();
    for (let k = 0; k < words.length; k += 1) {
      const word = words[k];
      if (word.type !== 'name') continue;
      const before = words[k - 1];
      const after = words[k + 1];
      if (before && before.type === 'punct' && (before.value === '.' || before.value === '?.')) continue;
      if (before && before.type === 'punct' && (before.value === '{' || before.value === ',') &&
          after && after.type === 'punct' && after.value === ':') continue;
      if (k > 0 && after && after.value === '(' && !(before && before.value === 'function')) {
        const close = words.findIndex((w, at) => at > k + 1 && w.value === ')' && w.depth === after.depth);
        if (close > 0 && words[close + 1] && words[close + 1].value === '{') continue;
      }
      statement.mentions.add(word.value);
    }
    statement.code = statement.exported ? source.slice(words[1].start, words[words.length - 1].end) : statement.text;
    if (statement.kind !== 'import' && statement.kind !== 'export-list') {
      try {
        new vm.Script(statement.code, { filename: file });
      } catch (error) {
        fail(`${file}: a statement does not stand alone (${error.message}): ${statement.code.slice(0, 80)}`);
      }
    }
  }
  return result;
}

function bundle() {
  const parsed = new Map();
  for (const file of modules) {
    parsed.set(file, statements(readFileSync(join(vendorDir, file), 'utf8'), file));
  }
  // Which names of which module are needed, found from the root outwards.
  const needed = new Map(modules.map((file) => [file, new Set()]));
  const queue = [[root.module, root.name]];
  while (queue.length) {
    const [file, name] = queue.pop();
    if (needed.get(file).has(name)) continue;
    const list = parsed.get(file);
    const declaration = list.find((s) => s.declares.includes(name));
    const imported = list.find((s) => s.kind === 'import' && s.imports.includes(name));
    if (!declaration && !imported) continue;  // a global (Uint8Array, Math, ...) or a local name
    needed.get(file).add(name);
    if (imported) {
      const from = imported.from.replace(/^\.\//, '');
      if (!needed.has(from)) fail(`${file} imports from ${imported.from}, which is not bundled`);
      queue.push([from, name]);
      continue;
    }
    for (const mention of declaration.mentions) queue.push([file, mention]);
  }

  const exportsOf = (file) => {
    const names = [];
    for (const other of modules) {
      for (const s of parsed.get(other)) {
        if (s.kind !== 'import' || s.from.replace(/^\.\//, '') !== file) continue;
        for (const name of s.imports) if (needed.get(other).has(name) && !names.includes(name)) names.push(name);
      }
    }
    return names.sort();
  };

  const version = JSON.parse(readFileSync(join(vendorDir, 'package.json'), 'utf8')).version;
  const out = [];
  out.push(`// AES-GCM of @noble/ciphers ${version} (MIT licence, (c) Paul Miller: web/vendor/noble-ciphers/LICENSE).`);
  out.push('// Made by web/make_gcm_bundle.mjs from the vendored utils.js, _polyval.js and aes.js: the');
  out.push('// declarations that gcm needs, unchanged. Do not edit; run the script.');
  out.push('const nobleGcm = (() => {');
  out.push("'use strict';");
  for (const file of modules) {
    const scope = file.replace(/^_/, '').replace(/\.js$/, '');
    const list = parsed.get(file);
    const keep = list.filter((s) => s.kind !== 'import' && s.declares.some((name) => needed.get(file).has(name)));
    const imports = list.filter((s) => s.kind === 'import').map((s) => {
      const names = s.imports.filter((name) => needed.get(file).has(name));
      const from = s.from.replace(/^\.\//, '').replace(/^_/, '').replace(/\.js$/, '');
      return names.length ? `const { ${names.join(', ')} } = ${from};` : null;
    }).filter(Boolean);
    const exported = file === root.module ? [root.name] : exportsOf(file);
    out.push(`// ${file}`);
    out.push(`const ${scope} = (() => {`);
    for (const line of imports) out.push(line);
    for (const s of keep) out.push(s.code);
    out.push(`return { ${exported.join(', ')} };`);
    out.push('})();');
  }
  out.push(`return ${root.module.replace(/\.js$/, '')}.${root.name};`);
  out.push('})();');
  return out.join('\n') + '\n';
}

const mode = process.argv[2];
verifyChecksums();
const text = bundle();
if (mode === '--check') {
  let committed = '';
  try {
    committed = readFileSync(bundlePath, 'utf8');
  } catch {
    fail(`${bundlePath} is missing`);
  }
  if (committed !== text) fail(`${bundlePath} differs from what the vendored files make; run node web/make_gcm_bundle.mjs`);
  process.stdout.write(`make_gcm_bundle: ${bundlePath} is what the vendored files make (${text.length} bytes)\n`);
} else if (mode === '--stdout') {
  process.stdout.write(text);
} else if (mode === undefined) {
  writeFileSync(bundlePath, text);
  process.stdout.write(`make_gcm_bundle: wrote ${bundlePath} (${text.length} bytes)\n`);
} else {
  fail(`unknown option ${mode} (--check, --stdout)`);
}
