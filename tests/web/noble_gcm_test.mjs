// The AES-GCM bundle the page inlines (web/noble_gcm.js): published test vectors, agreement with
// OpenSSL (Node's crypto) both ways, and every changed byte refused.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const source = readFileSync(new URL('../../web/noble_gcm.js', import.meta.url), 'utf8');
const gcm = new Function(`${source}\nreturn nobleGcm;`)();
const hex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

test('the published AES-256 GCM test vectors', () => {
  const key15 = 'feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308';
  const plain15 = 'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255';
  const cipher15 = '522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad';
  const vectors = [
    { name: 'test case 13', key: '00'.repeat(32), iv: '00'.repeat(12), aad: '', plain: '', cipher: '', tag: '530f8afbc74536b9a963b4f1c4cb738b' },
    { name: 'test case 14', key: '00'.repeat(32), iv: '00'.repeat(12), aad: '', plain: '00'.repeat(16),
      cipher: 'cea7403d4d606b6e074ec5d3baf39d18', tag: 'd0d1c8a799996bf0265b98b5d48ab919' },
    { name: 'test case 15', key: key15, iv: 'cafebabefacedbaddecaf888', aad: '', plain: plain15, cipher: cipher15,
      tag: 'b094dac5d93471bdec1a502270e3cc6c' },
    { name: 'test case 16', key: key15, iv: 'cafebabefacedbaddecaf888', aad: 'feedfacedeadbeeffeedfacedeadbeefabaddad2',
      plain: plain15.slice(0, 120), cipher: cipher15.slice(0, 120), tag: '76fc6ece0f4e1768cddf8853bb2d551b' },
  ];
  for (const v of vectors) {
    const sealed = gcm(hex(v.key), hex(v.iv), hex(v.aad)).encrypt(hex(v.plain));
    assert.equal(toHex(sealed), v.cipher + v.tag, v.name);
    assert.equal(toHex(gcm(hex(v.key), hex(v.iv), hex(v.aad)).decrypt(hex(v.cipher + v.tag))), v.plain, v.name);
  }
});

test('opens what OpenSSL seals and seals what OpenSSL opens, at sizes across block and chunk edges', () => {
  const sizes = [0, 1, 15, 16, 17, 511, 512, 513, 4095, 4096, 4097, 65536 + 3, 3 * 1048576 + 5];
  for (const size of sizes) {
    const key = crypto.randomBytes(32);
    const iv = crypto.randomBytes(12);
    const aad = Buffer.from('/v1/transfer/' + crypto.randomBytes(32).toString('base64url'));
    const plain = crypto.randomBytes(size);
    const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
    cipher.setAAD(aad);
    const sealed = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
    const opened = gcm(new Uint8Array(key), new Uint8Array(iv), new Uint8Array(aad)).decrypt(new Uint8Array(sealed));
    assert.ok(Buffer.from(opened).equals(plain), `opens ${size} bytes`);
    const ours = gcm(new Uint8Array(key), new Uint8Array(iv), new Uint8Array(aad)).encrypt(new Uint8Array(plain));
    assert.ok(Buffer.from(ours).equals(sealed), `seals ${size} bytes as OpenSSL does`);
  }
});

test('a changed byte anywhere, or other associated data, is refused', () => {
  const key = new Uint8Array(crypto.randomBytes(32));
  const iv = new Uint8Array(crypto.randomBytes(12));
  const aad = new TextEncoder().encode('/v1/transfer/ticket');
  const sealed = gcm(key, iv, aad).encrypt(new Uint8Array(crypto.randomBytes(1000)));
  for (const at of [0, 1, 500, 999, 1000, 1015]) {
    for (const bit of [0x01, 0x80]) {
      const changed = sealed.slice();
      changed[at] ^= bit;
      assert.throws(() => gcm(key, iv, aad).decrypt(changed), /tag/, `byte ${at}, bit ${bit}`);
    }
  }
  assert.throws(() => gcm(key, iv, new TextEncoder().encode('/v1/transfer/other')).decrypt(sealed), /tag/);
  assert.throws(() => gcm(key, iv, aad).decrypt(sealed.subarray(0, 1015)), /tag/);
});

test('the bundle holds GCM and none of the library\'s other modes', () => {
  assert.equal(typeof gcm, 'function');
  for (const mode of ['aesctr', 'aesecb', 'aescbc', 'aescfb', 'aessiv', 'aeskw', 'chacha', 'salsa']) {
    assert.ok(!source.includes(mode), mode);
  }
});
