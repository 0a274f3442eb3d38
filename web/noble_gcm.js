// AES-GCM of @noble/ciphers 2.5.0 (MIT licence, (c) Paul Miller: web/vendor/noble-ciphers/LICENSE).
// Made by web/make_gcm_bundle.mjs from the vendored utils.js, _polyval.js and aes.js: the
// declarations that gcm needs, unchanged. Do not edit; run the script.
const nobleGcm = (() => {
'use strict';
// utils.js
const utils = (() => {
function isBytes(a) {
    // Plain `instanceof Uint8Array` is too strict for some Buffer / proxy /
    // cross-realm cases. The fallback still requires a real ArrayBuffer view
    // so plain JSON-deserialized `{ constructor: ... }`
    // spoofing is rejected, and `BYTES_PER_ELEMENT === 1` keeps the fallback on byte-oriented views.
    return (a instanceof Uint8Array ||
        (ArrayBuffer.isView(a) &&
            a.constructor.name === 'Uint8Array' &&
            'BYTES_PER_ELEMENT' in a &&
            a.BYTES_PER_ELEMENT === 1));
}
const atitle = (title) => (title ? `"${title}" ` : '');
function anumber(n, title = '') {
    if (typeof n !== 'number')
        throw new TypeError(atitle(title) + 'expected number, got ' + typeof n);
    if (!Number.isSafeInteger(n) || n < 0)
        throw new RangeError(atitle(title) + 'expected integer >= 0, got ' + n);
    return n;
}
function abytes(value, length, title = '') {
    // Success path first: this runs at the start of every update() / digestInto(), and the
    // common `abytes(data)` form must not pay for length handling it does not use.
    if (isBytes(value) && (length === undefined || value.length === length))
        return value;
    // Error path: recompute freely to build the exact message.
    if (length !== undefined)
        anumber(length, 'length');
    const bytes = isBytes(value);
    const ofLen = length !== undefined ? ` of length ${length}` : '';
    const got = bytes ? `length=${value.length}` : `type=${typeof value}`;
    const message = atitle(title) + 'expected Uint8Array' + ofLen + ', got ' + got;
    if (!bytes)
        throw new TypeError(message);
    throw new RangeError(message);
}
function clean(...arrays) {
    for (let i = 0; i < arrays.length; i++) {
        arrays[i].fill(0);
    }
}
const isLE = /* @__PURE__ */ (() => new Uint8Array(new Uint32Array([0x11223344]).buffer)[0] === 0x44)();
function byteSwap(word) {
    return (((word << 24) & 0xff000000) |
        ((word << 8) & 0xff0000) |
        ((word >>> 8) & 0xff00) |
        ((word >>> 24) & 0xff));
}
function equalBytes(a, b) {
    a = abytes(a);
    b = abytes(b);
    if (a.length !== b.length)
        return false;
    let diff = 0;
    for (let i = 0; i < a.length; i++)
        diff |= a[i] ^ b[i];
    return diff === 0;
}
function _checkExtraAAD(args, withAAD, start = 0) {
    for (let i = start; i < args.length; i++) {
        if (isBytes(args[i]))
            throw new TypeError(withAAD ? 'AAD expected as a single argument' : 'AAD not supported');
    }
}
function _consumeEncryption(consumed) {
    if (!consumed)
        return true;
    const error = new Error('cannot encrypt() twice with same key + nonce');
    Object.defineProperty(error, 'code', { value: 'ERR_CIPHER_ENCRYPT_TWICE' });
    throw error;
}
const wrapCipher = (params, constructor) => {
    function wrappedCipher(key, ...args) {
        // Validate key
        abytes(key, undefined, 'key');
        // Validate nonce if nonceLength is present
        if (params.nonceLength !== undefined) {
            const nonce = args[0];
            abytes(nonce, params.varSizeNonce ? undefined : params.nonceLength, 'nonce');
            // Own the nonce: a borrowed one would let `c1 = gcm(k, n); n[11]++; c2 = gcm(k, n)` encrypt
            // both instances under the bumped nonce (nonce reuse), and a later buffer resize would
            // bypass the length checks above. Key and AAD stay borrowed (no reuse risk).
            args[0] = copyBytes(nonce);
        }
        // Keep tag length available for decrypt-size checks after constructor validation.
        const tagl = params.tagLength;
        const aadStart = params.nonceLength !== undefined ? 1 : 0;
        // No-AAD constructors otherwise silently ignore byte args meant as AAD.
        if (!params.withAAD)
            _checkExtraAAD(args, false, aadStart);
        // Validate the first AAD slot early; rest-arg AAD constructors validate the tail themselves.
        if (params.withAAD && args[aadStart] !== undefined)
            abytes(args[aadStart], undefined, 'AAD');
        const cipher = constructor(key, ...args);
        const checkOutput = (fnLength, output) => {
            if (output !== undefined) {
                if (fnLength !== 2)
                    throw new TypeError('cipher output not supported');
                abytes(output, undefined, 'output');
            }
        };
        // Create wrapped cipher with validation and single-use encryption
        let consumed = false;
        const wrCipher = {
            encrypt(data, output) {
                // Any encrypt attempt consumes the instance, even if validation rejects below.
                consumed = _consumeEncryption(consumed);
                abytes(data, undefined, 'data');
                checkOutput(cipher.encrypt.length, output);
                return cipher.encrypt(data, output);
            },
            decrypt(data, output) {
                abytes(data, undefined, 'data');
                if (tagl && data.length < tagl)
                    throw new Error('"ciphertext" expected length >= tagLength=' + tagl);
                checkOutput(cipher.decrypt.length, output);
                return cipher.decrypt(data, output);
            },
        };
        return wrCipher;
    }
    Object.assign(wrappedCipher, params);
    return wrappedCipher;
};
function copyBytes(bytes) {
    // Validate strictly and copy via `new Uint8Array(len)` + `.set(...)` so callers get a fresh
    // `ArrayBuffer`-backed Uint8Array (including for Node `Buffer`) without `Uint8Array.from` overhead.
    abytes(bytes);
    const res = new Uint8Array(bytes.length);
    res.set(bytes);
    return res;
}
return { _checkExtraAAD, abytes, byteSwap, clean, equalBytes, isLE, wrapCipher };
})();
// _polyval.js
const polyval = (() => {
const BLOCK_SIZE = 16;
const BIG_THRESHOLD = 512;
const R8 = /* @__PURE__ */ (() => {
    const t = new Int32Array(256);
    for (let i = 0; i < 256; i++) {
        let r = 0;
        for (let b = 0; b < 8; b++)
            if (i & (1 << b))
                r ^= 0xe1000000 >>> (7 - b);
        t[i] = r;
    }
    return t;
})();
const W0 = /* @__PURE__ */ new Int32Array(1024);
const W1 = /* @__PURE__ */ new Int32Array(1024);
const W2 = /* @__PURE__ */ new Int32Array(1024);
const W3 = /* @__PURE__ */ new Int32Array(1024);
const ST = /* @__PURE__ */ new Int32Array(4);
const PAD = /* @__PURE__ */ new Uint8Array(BLOCK_SIZE);
const be32 = (b, i) => (b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3];
const rbe32 = (b, i) => (b[i + 3] << 24) | (b[i + 2] << 16) | (b[i + 1] << 8) | b[i];
const putBE32 = (o, off, v) => {
    o[off] = v >>> 24;
    o[off + 1] = v >>> 16;
    o[off + 2] = v >>> 8;
    o[off + 3] = v;
};
function fillTables(w0, w1, w2, w3, tables, bits, h0, h1, h2, h3) {
    const n = 1 << bits;
    for (let t = 0; t < tables; t++) {
        const off = t * n;
        w0[off] = 0;
        w1[off] = 0;
        w2[off] = 0;
        w3[off] = 0;
        // Populate single-bit entries: bit (n/2) is x^0 in GHASH bit-reflected order.
        for (let bit = n >>> 1; bit >= 1; bit >>>= 1) {
            const idx = off + bit;
            w0[idx] = h0;
            w1[idx] = h1;
            w2[idx] = h2;
            w3[idx] = h3;
            // NIST SP 800-38D §6.3 doubling: right-shift 128-bit BE state by 1 and XOR R = 0xe1 || 0^120.
            const m = -(h3 & 1);
            h3 = (h3 >>> 1) | (h2 << 31);
            h2 = (h2 >>> 1) | (h1 << 31);
            h1 = (h1 >>> 1) | (h0 << 31);
            h0 = (h0 >>> 1) ^ (0xe1000000 & m);
        }
        // Fill all remaining linear combinations branchlessly: T[i + j] = T[i] ^ T[j].
        for (let i = 2; i < n; i <<= 1) {
            const bi = off + i;
            const b0 = w0[bi];
            const b1 = w1[bi];
            const b2 = w2[bi];
            const b3 = w3[bi];
            for (let j = 1; j < i; j++) {
                const ji = off + j;
                const di = bi + j;
                w0[di] = b0 ^ w0[ji];
                w1[di] = b1 ^ w1[ji];
                w2[di] = b2 ^ w2[ji];
                w3[di] = b3 ^ w3[ji];
            }
        }
    }
}
function mulBlock(w0, w1, w2, w3, big, s0, s1, s2, s3) {
    let z0 = 0;
    let z1 = 0;
    let z2 = 0;
    let z3 = 0;
    for (let wi = 3; wi >= 0; wi--) {
        let w = wi === 3 ? s3 : wi === 2 ? s2 : wi === 1 ? s1 : s0;
        if (big) {
            if (wi < 3) {
                // Multiply (z0..z3) by x^32 mod (x^128 + x^7 + x^2 + x + 1):
                // words shift right by 1 whole word and z3 folds into z0 and z1.
                const a = z3;
                z3 = z2;
                z2 = z1;
                z1 = z0 ^ (a << 31) ^ (a << 30) ^ (a << 25);
                z0 = a ^ (a >>> 1) ^ (a >>> 2) ^ (a >>> 7);
            }
            const i0 = w >>> 24;
            const i1 = ((w >>> 16) & 0xff) + 256;
            const i2 = ((w >>> 8) & 0xff) + 512;
            const i3 = (w & 0xff) + 768;
            z0 ^= w0[i0] ^ w0[i1] ^ w0[i2] ^ w0[i3];
            z1 ^= w1[i0] ^ w1[i1] ^ w1[i2] ^ w1[i3];
            z2 ^= w2[i0] ^ w2[i1] ^ w2[i2] ^ w2[i3];
            z3 ^= w3[i0] ^ w3[i1] ^ w3[i2] ^ w3[i3];
        }
        else {
            for (let k = 0; k < 4; k++) {
                const r = R8[z3 & 0xff];
                z3 = (z3 >>> 8) | (z2 << 24);
                z2 = (z2 >>> 8) | (z1 << 24);
                z1 = (z1 >>> 8) | (z0 << 24);
                z0 = (z0 >>> 8) ^ r;
                const hi = (w >>> 4) & 0xf;
                const lo = (w & 0xf) + 16;
                z0 ^= w0[hi] ^ w0[lo];
                z1 ^= w1[hi] ^ w1[lo];
                z2 ^= w2[hi] ^ w2[lo];
                z3 ^= w3[hi] ^ w3[lo];
                w >>>= 8;
            }
        }
    }
    ST[0] = z0;
    ST[1] = z1;
    ST[2] = z2;
    ST[3] = z3;
}
function qm8ScratchBlocks(data, fullBytes, rev) {
    let s0 = ST[0], s1 = ST[1], s2 = ST[2], s3 = ST[3];
    if (!rev) {
        for (let p = 0; p < fullBytes; p += 16) {
            let i0 = (s3 >>> 24) ^ data[p + 12], i1 = (((s3 >>> 16) ^ data[p + 13]) & 0xff) + 256;
            let i2 = (((s3 >>> 8) ^ data[p + 14]) & 0xff) + 512, i3 = ((s3 ^ data[p + 15]) & 0xff) + 768;
            let z0 = W0[i0] ^ W0[i1] ^ W0[i2] ^ W0[i3], z1 = W1[i0] ^ W1[i1] ^ W1[i2] ^ W1[i3];
            let z2 = W2[i0] ^ W2[i1] ^ W2[i2] ^ W2[i3], z3 = W3[i0] ^ W3[i1] ^ W3[i2] ^ W3[i3];
            let a = z3;
            z3 = z2;
            z2 = z1;
            z1 = z0 ^ (a << 31) ^ (a << 30) ^ (a << 25);
            z0 = a ^ (a >>> 1) ^ (a >>> 2) ^ (a >>> 7);
            i0 = (s2 >>> 24) ^ data[p + 8];
            i1 = (((s2 >>> 16) ^ data[p + 9]) & 0xff) + 256;
            i2 = (((s2 >>> 8) ^ data[p + 10]) & 0xff) + 512;
            i3 = ((s2 ^ data[p + 11]) & 0xff) + 768;
            z0 ^= W0[i0] ^ W0[i1] ^ W0[i2] ^ W0[i3];
            z1 ^= W1[i0] ^ W1[i1] ^ W1[i2] ^ W1[i3];
            z2 ^= W2[i0] ^ W2[i1] ^ W2[i2] ^ W2[i3];
            z3 ^= W3[i0] ^ W3[i1] ^ W3[i2] ^ W3[i3];
            a = z3;
            z3 = z2;
            z2 = z1;
            z1 = z0 ^ (a << 31) ^ (a << 30) ^ (a << 25);
            z0 = a ^ (a >>> 1) ^ (a >>> 2) ^ (a >>> 7);
            i0 = (s1 >>> 24) ^ data[p + 4];
            i1 = (((s1 >>> 16) ^ data[p + 5]) & 0xff) + 256;
            i2 = (((s1 >>> 8) ^ data[p + 6]) & 0xff) + 512;
            i3 = ((s1 ^ data[p + 7]) & 0xff) + 768;
            z0 ^= W0[i0] ^ W0[i1] ^ W0[i2] ^ W0[i3];
            z1 ^= W1[i0] ^ W1[i1] ^ W1[i2] ^ W1[i3];
            z2 ^= W2[i0] ^ W2[i1] ^ W2[i2] ^ W2[i3];
            z3 ^= W3[i0] ^ W3[i1] ^ W3[i2] ^ W3[i3];
            a = z3;
            z3 = z2;
            z2 = z1;
            z1 = z0 ^ (a << 31) ^ (a << 30) ^ (a << 25);
            z0 = a ^ (a >>> 1) ^ (a >>> 2) ^ (a >>> 7);
            i0 = (s0 >>> 24) ^ data[p];
            i1 = (((s0 >>> 16) ^ data[p + 1]) & 0xff) + 256;
            i2 = (((s0 >>> 8) ^ data[p + 2]) & 0xff) + 512;
            i3 = ((s0 ^ data[p + 3]) & 0xff) + 768;
            s0 = z0 ^ W0[i0] ^ W0[i1] ^ W0[i2] ^ W0[i3];
            s1 = z1 ^ W1[i0] ^ W1[i1] ^ W1[i2] ^ W1[i3];
            s2 = z2 ^ W2[i0] ^ W2[i1] ^ W2[i2] ^ W2[i3];
            s3 = z3 ^ W3[i0] ^ W3[i1] ^ W3[i2] ^ W3[i3];
        }
    }
    else {
        for (let p = 0; p < fullBytes; p += 16) {
            let i0 = (s3 >>> 24) ^ data[p + 3], i1 = (((s3 >>> 16) ^ data[p + 2]) & 0xff) + 256;
            let i2 = (((s3 >>> 8) ^ data[p + 1]) & 0xff) + 512, i3 = ((s3 ^ data[p]) & 0xff) + 768;
            let z0 = W0[i0] ^ W0[i1] ^ W0[i2] ^ W0[i3], z1 = W1[i0] ^ W1[i1] ^ W1[i2] ^ W1[i3];
            let z2 = W2[i0] ^ W2[i1] ^ W2[i2] ^ W2[i3], z3 = W3[i0] ^ W3[i1] ^ W3[i2] ^ W3[i3];
            let a = z3;
            z3 = z2;
            z2 = z1;
            z1 = z0 ^ (a << 31) ^ (a << 30) ^ (a << 25);
            z0 = a ^ (a >>> 1) ^ (a >>> 2) ^ (a >>> 7);
            i0 = (s2 >>> 24) ^ data[p + 7];
            i1 = (((s2 >>> 16) ^ data[p + 6]) & 0xff) + 256;
            i2 = (((s2 >>> 8) ^ data[p + 5]) & 0xff) + 512;
            i3 = ((s2 ^ data[p + 4]) & 0xff) + 768;
            z0 ^= W0[i0] ^ W0[i1] ^ W0[i2] ^ W0[i3];
            z1 ^= W1[i0] ^ W1[i1] ^ W1[i2] ^ W1[i3];
            z2 ^= W2[i0] ^ W2[i1] ^ W2[i2] ^ W2[i3];
            z3 ^= W3[i0] ^ W3[i1] ^ W3[i2] ^ W3[i3];
            a = z3;
            z3 = z2;
            z2 = z1;
            z1 = z0 ^ (a << 31) ^ (a << 30) ^ (a << 25);
            z0 = a ^ (a >>> 1) ^ (a >>> 2) ^ (a >>> 7);
            i0 = (s1 >>> 24) ^ data[p + 11];
            i1 = (((s1 >>> 16) ^ data[p + 10]) & 0xff) + 256;
            i2 = (((s1 >>> 8) ^ data[p + 9]) & 0xff) + 512;
            i3 = ((s1 ^ data[p + 8]) & 0xff) + 768;
            z0 ^= W0[i0] ^ W0[i1] ^ W0[i2] ^ W0[i3];
            z1 ^= W1[i0] ^ W1[i1] ^ W1[i2] ^ W1[i3];
            z2 ^= W2[i0] ^ W2[i1] ^ W2[i2] ^ W2[i3];
            z3 ^= W3[i0] ^ W3[i1] ^ W3[i2] ^ W3[i3];
            a = z3;
            z3 = z2;
            z2 = z1;
            z1 = z0 ^ (a << 31) ^ (a << 30) ^ (a << 25);
            z0 = a ^ (a >>> 1) ^ (a >>> 2) ^ (a >>> 7);
            i0 = (s0 >>> 24) ^ data[p + 15];
            i1 = (((s0 >>> 16) ^ data[p + 14]) & 0xff) + 256;
            i2 = (((s0 >>> 8) ^ data[p + 13]) & 0xff) + 512;
            i3 = ((s0 ^ data[p + 12]) & 0xff) + 768;
            s0 = z0 ^ W0[i0] ^ W0[i1] ^ W0[i2] ^ W0[i3];
            s1 = z1 ^ W1[i0] ^ W1[i1] ^ W1[i2] ^ W1[i3];
            s2 = z2 ^ W2[i0] ^ W2[i1] ^ W2[i2] ^ W2[i3];
            s3 = z3 ^ W3[i0] ^ W3[i1] ^ W3[i2] ^ W3[i3];
        }
    }
    ST[0] = s0;
    ST[1] = s1;
    ST[2] = s2;
    ST[3] = s3;
}
function _ghashScratchInit(h0, h1, h2, h3, totalLen) {
    ST[0] = 0;
    ST[1] = 0;
    ST[2] = 0;
    ST[3] = 0;
    const big = totalLen > BIG_THRESHOLD;
    fillTables(W0, W1, W2, W3, big ? 4 : 2, big ? 8 : 4, h0, h1, h2, h3);
    return big ? 1024 : 32;
}
function _ghashScratchReset() {
    ST[0] = 0;
    ST[1] = 0;
    ST[2] = 0;
    ST[3] = 0;
}
function _ghashScratchUpdate(wipeLen, data, rev) {
    const len = data.length;
    // No int32 bit ops on byte lengths: `len & ~15` truncates inputs >= 2 GiB.
    const full = len - (len % BLOCK_SIZE);
    if (full > 0) {
        if (wipeLen === 1024) {
            qm8ScratchBlocks(data, full, rev);
        }
        else {
            for (let p = 0; p < full; p += BLOCK_SIZE) {
                if (!rev) {
                    mulBlock(W0, W1, W2, W3, false, ST[0] ^ be32(data, p), ST[1] ^ be32(data, p + 4), ST[2] ^ be32(data, p + 8), ST[3] ^ be32(data, p + 12));
                }
                else {
                    mulBlock(W0, W1, W2, W3, false, ST[0] ^ rbe32(data, p + 12), ST[1] ^ rbe32(data, p + 8), ST[2] ^ rbe32(data, p + 4), ST[3] ^ rbe32(data, p));
                }
            }
        }
    }
    if (full < len) {
        PAD.fill(0);
        PAD.set(data.subarray(full));
        try {
            if (wipeLen === 1024)
                qm8ScratchBlocks(PAD, BLOCK_SIZE, rev);
            else if (!rev)
                mulBlock(W0, W1, W2, W3, false, ST[0] ^ be32(PAD, 0), ST[1] ^ be32(PAD, 4), ST[2] ^ be32(PAD, 8), ST[3] ^ be32(PAD, 12));
            else
                mulBlock(W0, W1, W2, W3, false, ST[0] ^ rbe32(PAD, 12), ST[1] ^ rbe32(PAD, 8), ST[2] ^ rbe32(PAD, 4), ST[3] ^ rbe32(PAD, 0));
        }
        finally {
            PAD.fill(0);
        }
    }
}
function _ghashScratchWord(wipeLen, w0, w1, w2, w3) {
    mulBlock(W0, W1, W2, W3, wipeLen === 1024, ST[0] ^ w0, ST[1] ^ w1, ST[2] ^ w2, ST[3] ^ w3);
}
function _ghashScratchState() {
    return ST;
}
function _ghashScratchDigest(out, off, m0, m1, m2, m3, rev) {
    putBE32(out, off, ST[0] ^ m0);
    putBE32(out, off + 4, ST[1] ^ m1);
    putBE32(out, off + 8, ST[2] ^ m2);
    putBE32(out, off + 12, ST[3] ^ m3);
    if (rev)
        out.subarray(off, off + BLOCK_SIZE).reverse();
}
function _ghashScratchWipe(wipeLen) {
    ST.fill(0);
    PAD.fill(0);
    W0.fill(0, 0, wipeLen);
    W1.fill(0, 0, wipeLen);
    W2.fill(0, 0, wipeLen);
    W3.fill(0, 0, wipeLen);
}
return { _ghashScratchDigest, _ghashScratchInit, _ghashScratchReset, _ghashScratchState, _ghashScratchUpdate, _ghashScratchWipe, _ghashScratchWord };
})();
// aes.js
const aes = (() => {
const { _ghashScratchDigest, _ghashScratchInit, _ghashScratchReset, _ghashScratchState, _ghashScratchUpdate, _ghashScratchWipe, _ghashScratchWord } = polyval;
const { abytes, byteSwap, _checkExtraAAD, clean, equalBytes, isLE, wrapCipher } = utils;
const BLOCK_SIZE = 16;
const POLY = 0x11b;
function validateKeyLength(key) {
    if (![16, 24, 32].includes(key.length))
        throw new Error('"aes key" expected Uint8Array of length 16/24/32, got length=' + key.length);
}
function mul2(n) {
    return (n << 1) ^ (POLY & -(n >> 7));
}
function mul(a, b) {
    let res = 0;
    for (; b > 0; b >>= 1) {
        // Usual shift-and-add step in GF(2^8), not a scalar-multiplication ladder.
        res ^= a & -(b & 1); // if (b&1) res ^=a (but const-time).
        a = mul2(a); // a = 2*a
    }
    return res;
}
const sbox = /* @__PURE__ */ (() => {
    const t = new Uint8Array(256);
    // Repeated multiplication by {03} walks all 255 nonzero field elements
    // once, so t[255 - i] is the multiplicative inverse of t[i] for the
    // affine step.
    for (let i = 0, x = 1; i < 256; i++, x ^= mul2(x))
        t[i] = x;
    const box = new Uint8Array(256);
    // FIPS 197 upd1 §5.1.1: SBOX({00}) = {63} because the inverse step leaves
    // {00} at {00}, then the affine transform xors in c = {63}.
    box[0] = 0x63;
    for (let i = 0; i < 255; i++) {
        let x = t[255 - i];
        x |= x << 8;
        box[t[i]] = (x ^ (x >> 4) ^ (x >> 5) ^ (x >> 6) ^ (x >> 7) ^ 0x63) & 0xff;
    }
    clean(t);
    return box;
})();
const rotr32_8 = (n) => (n << 24) | (n >>> 8);
const rotl32_8 = (n) => (n << 8) | (n >>> 24);
const genEncT = (shift) => {
    const t = new Int32Array(256);
    for (let i = 0; i < 256; i++) {
        const s = sbox[i];
        let v = (mul(s, 3) << 24) | (s << 16) | (s << 8) | mul(s, 2);
        for (let k = 0; k < shift; k++)
            v = rotl32_8(v);
        t[i] = v;
    }
    return t;
};
const TE0 = /* @__PURE__ */ genEncT(0);
const TE1 = /* @__PURE__ */ genEncT(1);
const TE2 = /* @__PURE__ */ genEncT(2);
const TE3 = /* @__PURE__ */ genEncT(3);
const xPowers = /* @__PURE__ */ (() => {
    const p = new Uint8Array(16);
    for (let i = 0, x = 1; i < 16; i++, x = mul2(x))
        p[i] = x;
    return p;
})();
const XK = /* @__PURE__ */ new Int32Array(60);
const BLK = /* @__PURE__ */ new Int32Array(4);
const IO_CHUNK = /* @__PURE__ */ new Int32Array(1024);
const CTR_TAIL = /* @__PURE__ */ new Uint8Array(BLOCK_SIZE);
const AEAD_TAG = /* @__PURE__ */ new Uint8Array(BLOCK_SIZE);
const le32 = (b, i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
const putLE32 = (o, i, v) => {
    o[i] = v;
    o[i + 1] = v >>> 8;
    o[i + 2] = v >>> 16;
    o[i + 3] = v >>> 24;
};
const subWord = (w) => sbox[w & 0xff] |
    (sbox[(w >>> 8) & 0xff] << 8) |
    (sbox[(w >>> 16) & 0xff] << 16) |
    (sbox[w >>> 24] << 24);
function expandKeyInto(key, out) {
    abytes(key, undefined, 'aes key');
    validateKeyLength(key);
    const len = key.length;
    const nk = len >>> 2; // 4, 6, 8
    const totalWords = len + 28; // 44, 52, 60 (FIPS 197 §5.2 Table 3)
    for (let i = 0, p = 0; i < nk; i++, p += 4)
        out[i] = le32(key, p);
    for (let i = nk; i < totalWords; i++) {
        let t = out[i - 1];
        if (i % nk === 0)
            t = subWord(rotr32_8(t)) ^ xPowers[i / nk - 1];
        else if (nk > 6 && (i & 7) === 4)
            t = subWord(t);
        out[i] = out[i - nk] ^ t;
    }
    return totalWords;
}
function aesEncBlockXK(s0, s1, s2, s3, totalWords) {
    const rkEnd = totalWords - 4;
    s0 ^= XK[0];
    s1 ^= XK[1];
    s2 ^= XK[2];
    s3 ^= XK[3];
    let t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (let k = 4; k < rkEnd - 4; k += 8) {
        t0 = TE0[s0 & 0xff] ^ TE1[(s1 >>> 8) & 0xff] ^ TE2[(s2 >>> 16) & 0xff] ^ TE3[s3 >>> 24] ^ XK[k];
        t1 =
            TE0[s1 & 0xff] ^
                TE1[(s2 >>> 8) & 0xff] ^
                TE2[(s3 >>> 16) & 0xff] ^
                TE3[s0 >>> 24] ^
                XK[k + 1];
        t2 =
            TE0[s2 & 0xff] ^
                TE1[(s3 >>> 8) & 0xff] ^
                TE2[(s0 >>> 16) & 0xff] ^
                TE3[s1 >>> 24] ^
                XK[k + 2];
        t3 =
            TE0[s3 & 0xff] ^
                TE1[(s0 >>> 8) & 0xff] ^
                TE2[(s1 >>> 16) & 0xff] ^
                TE3[s2 >>> 24] ^
                XK[k + 3];
        s0 =
            TE0[t0 & 0xff] ^
                TE1[(t1 >>> 8) & 0xff] ^
                TE2[(t2 >>> 16) & 0xff] ^
                TE3[t3 >>> 24] ^
                XK[k + 4];
        s1 =
            TE0[t1 & 0xff] ^
                TE1[(t2 >>> 8) & 0xff] ^
                TE2[(t3 >>> 16) & 0xff] ^
                TE3[t0 >>> 24] ^
                XK[k + 5];
        s2 =
            TE0[t2 & 0xff] ^
                TE1[(t3 >>> 8) & 0xff] ^
                TE2[(t0 >>> 16) & 0xff] ^
                TE3[t1 >>> 24] ^
                XK[k + 6];
        s3 =
            TE0[t3 & 0xff] ^
                TE1[(t0 >>> 8) & 0xff] ^
                TE2[(t1 >>> 16) & 0xff] ^
                TE3[t2 >>> 24] ^
                XK[k + 7];
    }
    t0 =
        TE0[s0 & 0xff] ^
            TE1[(s1 >>> 8) & 0xff] ^
            TE2[(s2 >>> 16) & 0xff] ^
            TE3[s3 >>> 24] ^
            XK[rkEnd - 4];
    t1 =
        TE0[s1 & 0xff] ^
            TE1[(s2 >>> 8) & 0xff] ^
            TE2[(s3 >>> 16) & 0xff] ^
            TE3[s0 >>> 24] ^
            XK[rkEnd - 3];
    t2 =
        TE0[s2 & 0xff] ^
            TE1[(s3 >>> 8) & 0xff] ^
            TE2[(s0 >>> 16) & 0xff] ^
            TE3[s1 >>> 24] ^
            XK[rkEnd - 2];
    t3 =
        TE0[s3 & 0xff] ^
            TE1[(s0 >>> 8) & 0xff] ^
            TE2[(s1 >>> 16) & 0xff] ^
            TE3[s2 >>> 24] ^
            XK[rkEnd - 1];
    BLK[0] =
        (sbox[t0 & 0xff] |
            (sbox[(t1 >>> 8) & 0xff] << 8) |
            (sbox[(t2 >>> 16) & 0xff] << 16) |
            (sbox[t3 >>> 24] << 24)) ^
            XK[rkEnd];
    BLK[1] =
        (sbox[t1 & 0xff] |
            (sbox[(t2 >>> 8) & 0xff] << 8) |
            (sbox[(t3 >>> 16) & 0xff] << 16) |
            (sbox[t0 >>> 24] << 24)) ^
            XK[rkEnd + 1];
    BLK[2] =
        (sbox[t2 & 0xff] |
            (sbox[(t3 >>> 8) & 0xff] << 8) |
            (sbox[(t0 >>> 16) & 0xff] << 16) |
            (sbox[t1 >>> 24] << 24)) ^
            XK[rkEnd + 2];
    BLK[3] =
        (sbox[t3 & 0xff] |
            (sbox[(t0 >>> 8) & 0xff] << 8) |
            (sbox[(t1 >>> 16) & 0xff] << 16) |
            (sbox[t2 >>> 24] << 24)) ^
            XK[rkEnd + 3];
}
function ctrChunkR12Univ(r1_t0_base, u0_base, u1_base, u2_base, u3_base, lo, kb, isCtrLE, src32, dst32, p, end, o) {
    const m0 = XK[o], m1 = XK[o + 1], m2 = XK[o + 2], m3 = XK[o + 3];
    const m4 = XK[o + 4], m5 = XK[o + 5], m6 = XK[o + 6], m7 = XK[o + 7];
    const m8 = XK[o + 8], m9 = XK[o + 9], m10 = XK[o + 10], m11 = XK[o + 11];
    const m12 = XK[o + 12], m13 = XK[o + 13], m14 = XK[o + 14], m15 = XK[o + 15];
    const m16 = XK[o + 16], m17 = XK[o + 17], m18 = XK[o + 18], m19 = XK[o + 19];
    const m20 = XK[o + 20], m21 = XK[o + 21], m22 = XK[o + 22], m23 = XK[o + 23];
    const m24 = XK[o + 24], m25 = XK[o + 25], m26 = XK[o + 26], m27 = XK[o + 27];
    const m28 = XK[o + 28], m29 = XK[o + 29], m30 = XK[o + 30], m31 = XK[o + 31];
    const k12 = XK[12], k13 = XK[13], k14 = XK[14], k15 = XK[15];
    const k16 = XK[16], k17 = XK[17], k18 = XK[18], k19 = XK[19];
    const k20 = XK[20], k21 = XK[21], k22 = XK[22], k23 = XK[23];
    const k24 = XK[24], k25 = XK[25], k26 = XK[26], k27 = XK[27];
    for (; p < end; p += 4, lo++) {
        const rt0 = r1_t0_base ^ (isCtrLE ? TE0[lo ^ kb] : TE3[lo ^ kb]);
        let s0 = u0_base ^ TE0[rt0 & 0xff];
        let s1 = u1_base ^ TE3[rt0 >>> 24];
        let s2 = u2_base ^ TE2[(rt0 >>> 16) & 0xff];
        let s3 = u3_base ^ TE1[(rt0 >>> 8) & 0xff];
        let t0 = 0, t1 = 0, t2 = 0, t3 = 0;
        if (o > 12) {
            t0 = TE0[s0 & 0xff] ^ TE1[(s1 >>> 8) & 0xff] ^ TE2[(s2 >>> 16) & 0xff] ^ TE3[s3 >>> 24] ^ k12;
            t1 = TE0[s1 & 0xff] ^ TE1[(s2 >>> 8) & 0xff] ^ TE2[(s3 >>> 16) & 0xff] ^ TE3[s0 >>> 24] ^ k13;
            t2 = TE0[s2 & 0xff] ^ TE1[(s3 >>> 8) & 0xff] ^ TE2[(s0 >>> 16) & 0xff] ^ TE3[s1 >>> 24] ^ k14;
            t3 = TE0[s3 & 0xff] ^ TE1[(s0 >>> 8) & 0xff] ^ TE2[(s1 >>> 16) & 0xff] ^ TE3[s2 >>> 24] ^ k15;
            s0 = TE0[t0 & 0xff] ^ TE1[(t1 >>> 8) & 0xff] ^ TE2[(t2 >>> 16) & 0xff] ^ TE3[t3 >>> 24] ^ k16;
            s1 = TE0[t1 & 0xff] ^ TE1[(t2 >>> 8) & 0xff] ^ TE2[(t3 >>> 16) & 0xff] ^ TE3[t0 >>> 24] ^ k17;
            s2 = TE0[t2 & 0xff] ^ TE1[(t3 >>> 8) & 0xff] ^ TE2[(t0 >>> 16) & 0xff] ^ TE3[t1 >>> 24] ^ k18;
            s3 = TE0[t3 & 0xff] ^ TE1[(t0 >>> 8) & 0xff] ^ TE2[(t1 >>> 16) & 0xff] ^ TE3[t2 >>> 24] ^ k19;
            if (o > 20) {
                t0 = TE0[s0 & 0xff] ^ TE1[(s1 >>> 8) & 0xff] ^ TE2[(s2 >>> 16) & 0xff] ^ TE3[s3 >>> 24] ^ k20;
                t1 = TE0[s1 & 0xff] ^ TE1[(s2 >>> 8) & 0xff] ^ TE2[(s3 >>> 16) & 0xff] ^ TE3[s0 >>> 24] ^ k21;
                t2 = TE0[s2 & 0xff] ^ TE1[(s3 >>> 8) & 0xff] ^ TE2[(s0 >>> 16) & 0xff] ^ TE3[s1 >>> 24] ^ k22;
                t3 = TE0[s3 & 0xff] ^ TE1[(s0 >>> 8) & 0xff] ^ TE2[(s1 >>> 16) & 0xff] ^ TE3[s2 >>> 24] ^ k23;
                s0 = TE0[t0 & 0xff] ^ TE1[(t1 >>> 8) & 0xff] ^ TE2[(t2 >>> 16) & 0xff] ^ TE3[t3 >>> 24] ^ k24;
                s1 = TE0[t1 & 0xff] ^ TE1[(t2 >>> 8) & 0xff] ^ TE2[(t3 >>> 16) & 0xff] ^ TE3[t0 >>> 24] ^ k25;
                s2 = TE0[t2 & 0xff] ^ TE1[(t3 >>> 8) & 0xff] ^ TE2[(t0 >>> 16) & 0xff] ^ TE3[t1 >>> 24] ^ k26;
                s3 = TE0[t3 & 0xff] ^ TE1[(t0 >>> 8) & 0xff] ^ TE2[(t1 >>> 16) & 0xff] ^ TE3[t2 >>> 24] ^ k27;
            }
        }
        t0 = TE0[s0 & 0xff] ^ TE1[(s1 >>> 8) & 0xff] ^ TE2[(s2 >>> 16) & 0xff] ^ TE3[s3 >>> 24] ^ m0;
        t1 = TE0[s1 & 0xff] ^ TE1[(s2 >>> 8) & 0xff] ^ TE2[(s3 >>> 16) & 0xff] ^ TE3[s0 >>> 24] ^ m1;
        t2 = TE0[s2 & 0xff] ^ TE1[(s3 >>> 8) & 0xff] ^ TE2[(s0 >>> 16) & 0xff] ^ TE3[s1 >>> 24] ^ m2;
        t3 = TE0[s3 & 0xff] ^ TE1[(s0 >>> 8) & 0xff] ^ TE2[(s1 >>> 16) & 0xff] ^ TE3[s2 >>> 24] ^ m3;
        s0 = TE0[t0 & 0xff] ^ TE1[(t1 >>> 8) & 0xff] ^ TE2[(t2 >>> 16) & 0xff] ^ TE3[t3 >>> 24] ^ m4;
        s1 = TE0[t1 & 0xff] ^ TE1[(t2 >>> 8) & 0xff] ^ TE2[(t3 >>> 16) & 0xff] ^ TE3[t0 >>> 24] ^ m5;
        s2 = TE0[t2 & 0xff] ^ TE1[(t3 >>> 8) & 0xff] ^ TE2[(t0 >>> 16) & 0xff] ^ TE3[t1 >>> 24] ^ m6;
        s3 = TE0[t3 & 0xff] ^ TE1[(t0 >>> 8) & 0xff] ^ TE2[(t1 >>> 16) & 0xff] ^ TE3[t2 >>> 24] ^ m7;
        t0 = TE0[s0 & 0xff] ^ TE1[(s1 >>> 8) & 0xff] ^ TE2[(s2 >>> 16) & 0xff] ^ TE3[s3 >>> 24] ^ m8;
        t1 = TE0[s1 & 0xff] ^ TE1[(s2 >>> 8) & 0xff] ^ TE2[(s3 >>> 16) & 0xff] ^ TE3[s0 >>> 24] ^ m9;
        t2 = TE0[s2 & 0xff] ^ TE1[(s3 >>> 8) & 0xff] ^ TE2[(s0 >>> 16) & 0xff] ^ TE3[s1 >>> 24] ^ m10;
        t3 = TE0[s3 & 0xff] ^ TE1[(s0 >>> 8) & 0xff] ^ TE2[(s1 >>> 16) & 0xff] ^ TE3[s2 >>> 24] ^ m11;
        s0 = TE0[t0 & 0xff] ^ TE1[(t1 >>> 8) & 0xff] ^ TE2[(t2 >>> 16) & 0xff] ^ TE3[t3 >>> 24] ^ m12;
        s1 = TE0[t1 & 0xff] ^ TE1[(t2 >>> 8) & 0xff] ^ TE2[(t3 >>> 16) & 0xff] ^ TE3[t0 >>> 24] ^ m13;
        s2 = TE0[t2 & 0xff] ^ TE1[(t3 >>> 8) & 0xff] ^ TE2[(t0 >>> 16) & 0xff] ^ TE3[t1 >>> 24] ^ m14;
        s3 = TE0[t3 & 0xff] ^ TE1[(t0 >>> 8) & 0xff] ^ TE2[(t1 >>> 16) & 0xff] ^ TE3[t2 >>> 24] ^ m15;
        t0 = TE0[s0 & 0xff] ^ TE1[(s1 >>> 8) & 0xff] ^ TE2[(s2 >>> 16) & 0xff] ^ TE3[s3 >>> 24] ^ m16;
        t1 = TE0[s1 & 0xff] ^ TE1[(s2 >>> 8) & 0xff] ^ TE2[(s3 >>> 16) & 0xff] ^ TE3[s0 >>> 24] ^ m17;
        t2 = TE0[s2 & 0xff] ^ TE1[(s3 >>> 8) & 0xff] ^ TE2[(s0 >>> 16) & 0xff] ^ TE3[s1 >>> 24] ^ m18;
        t3 = TE0[s3 & 0xff] ^ TE1[(s0 >>> 8) & 0xff] ^ TE2[(s1 >>> 16) & 0xff] ^ TE3[s2 >>> 24] ^ m19;
        s0 = TE0[t0 & 0xff] ^ TE1[(t1 >>> 8) & 0xff] ^ TE2[(t2 >>> 16) & 0xff] ^ TE3[t3 >>> 24] ^ m20;
        s1 = TE0[t1 & 0xff] ^ TE1[(t2 >>> 8) & 0xff] ^ TE2[(t3 >>> 16) & 0xff] ^ TE3[t0 >>> 24] ^ m21;
        s2 = TE0[t2 & 0xff] ^ TE1[(t3 >>> 8) & 0xff] ^ TE2[(t0 >>> 16) & 0xff] ^ TE3[t1 >>> 24] ^ m22;
        s3 = TE0[t3 & 0xff] ^ TE1[(t0 >>> 8) & 0xff] ^ TE2[(t1 >>> 16) & 0xff] ^ TE3[t2 >>> 24] ^ m23;
        t0 = TE0[s0 & 0xff] ^ TE1[(s1 >>> 8) & 0xff] ^ TE2[(s2 >>> 16) & 0xff] ^ TE3[s3 >>> 24] ^ m24;
        t1 = TE0[s1 & 0xff] ^ TE1[(s2 >>> 8) & 0xff] ^ TE2[(s3 >>> 16) & 0xff] ^ TE3[s0 >>> 24] ^ m25;
        t2 = TE0[s2 & 0xff] ^ TE1[(s3 >>> 8) & 0xff] ^ TE2[(s0 >>> 16) & 0xff] ^ TE3[s1 >>> 24] ^ m26;
        t3 = TE0[s3 & 0xff] ^ TE1[(s0 >>> 8) & 0xff] ^ TE2[(s1 >>> 16) & 0xff] ^ TE3[s2 >>> 24] ^ m27;
        dst32[p] = src32[p] ^ (sbox[t0 & 0xff] | (sbox[(t1 >>> 8) & 0xff] << 8) | (sbox[(t2 >>> 16) & 0xff] << 16) | (sbox[t3 >>> 24] << 24)) ^ m28;
        dst32[p + 1] = src32[p + 1] ^ (sbox[t1 & 0xff] | (sbox[(t2 >>> 8) & 0xff] << 8) | (sbox[(t3 >>> 16) & 0xff] << 16) | (sbox[t0 >>> 24] << 24)) ^ m29;
        dst32[p + 2] = src32[p + 2] ^ (sbox[t2 & 0xff] | (sbox[(t3 >>> 8) & 0xff] << 8) | (sbox[(t0 >>> 16) & 0xff] << 16) | (sbox[t1 >>> 24] << 24)) ^ m30;
        dst32[p + 3] = src32[p + 3] ^ (sbox[t3 & 0xff] | (sbox[(t0 >>> 8) & 0xff] << 8) | (sbox[(t1 >>> 16) & 0xff] << 16) | (sbox[t2 >>> 24] << 24)) ^ m31;
    }
}
function ctrWordsXK(totalWords, isCtrLE, isCtr32, c0, c1, c2, c3, src32, dst32, n32) {
    let ctrNum = (isCtrLE ? c0 : byteSwap(c3)) >>> 0;
    // For <= 2 blocks (<= 32 bytes), direct block encryption avoids the 27-lookup R1+2 setup.
    if (n32 <= 8) {
        for (let p = 0; p < n32; p += 4) {
            if (isCtrLE)
                c0 = ctrNum;
            else
                c3 = byteSwap(ctrNum);
            aesEncBlockXK(c0, c1, c2, c3, totalWords);
            dst32[p] = src32[p] ^ BLK[0];
            dst32[p + 1] = src32[p + 1] ^ BLK[1];
            dst32[p + 2] = src32[p + 2] ^ BLK[2];
            dst32[p + 3] = src32[p + 3] ^ BLK[3];
            ctrNum = (ctrNum + 1) >>> 0;
            if (!isCtr32 && !isCtrLE && ctrNum === 0) {
                const w2 = (byteSwap(c2) + 1) >>> 0;
                c2 = byteSwap(w2);
                if (w2 === 0) {
                    const w1 = (byteSwap(c1) + 1) >>> 0;
                    c1 = byteSwap(w1);
                    if (w1 === 0)
                        c0 = byteSwap((byteSwap(c0) + 1) >>> 0);
                }
            }
        }
        if (isCtrLE)
            c0 = ctrNum;
        else
            c3 = byteSwap(ctrNum);
        BLK[0] = c0;
        BLK[1] = c1;
        BLK[2] = c2;
        BLK[3] = c3;
        return;
    }
    const k0 = XK[0], k1 = XK[1], k2 = XK[2], k3 = XK[3];
    const k4 = XK[4], k5 = XK[5], k6 = XK[6], k7 = XK[7];
    const k8 = XK[8], k9 = XK[9], k10 = XK[10], k11 = XK[11];
    const o = totalWords - 32;
    const kb = isCtrLE ? k0 & 0xff : k3 >>> 24;
    let r1_t0_base, r1_t1_part, r1_t2_part, r1_t3_part;
    if (isCtrLE) {
        const s1c = c1 ^ k1, s2c = c2 ^ k2, s3c = c3 ^ k3;
        r1_t0_base = TE1[(s1c >>> 8) & 0xff] ^ TE2[(s2c >>> 16) & 0xff] ^ TE3[s3c >>> 24] ^ k4;
        r1_t1_part = TE0[s1c & 0xff] ^ TE1[(s2c >>> 8) & 0xff] ^ TE2[(s3c >>> 16) & 0xff] ^ k5;
        r1_t2_part = TE0[s2c & 0xff] ^ TE1[(s3c >>> 8) & 0xff] ^ TE3[s1c >>> 24] ^ k6;
        r1_t3_part = TE0[s3c & 0xff] ^ TE2[(s1c >>> 16) & 0xff] ^ TE3[s2c >>> 24] ^ k7;
    }
    else {
        const s0c = c0 ^ k0, s1c = c1 ^ k1, s2c = c2 ^ k2;
        r1_t0_base = TE0[s0c & 0xff] ^ TE1[(s1c >>> 8) & 0xff] ^ TE2[(s2c >>> 16) & 0xff] ^ k4;
        r1_t1_part = TE0[s1c & 0xff] ^ TE1[(s2c >>> 8) & 0xff] ^ TE3[s0c >>> 24] ^ k5;
        r1_t2_part = TE0[s2c & 0xff] ^ TE2[(s0c >>> 16) & 0xff] ^ TE3[s1c >>> 24] ^ k6;
        r1_t3_part = TE1[(s0c >>> 8) & 0xff] ^ TE2[(s1c >>> 16) & 0xff] ^ TE3[s2c >>> 24] ^ k7;
    }
    let p = 0;
    while (p < n32) {
        const lo = ctrNum & 0xff;
        const remWords = (256 - lo) << 2;
        const end = p + remWords < n32 ? p + remWords : n32;
        let t1i, t2i, t3i;
        if (isCtrLE) {
            const s0i = ctrNum ^ k0;
            t1i = r1_t1_part ^ TE3[s0i >>> 24];
            t2i = r1_t2_part ^ TE2[(s0i >>> 16) & 0xff];
            t3i = r1_t3_part ^ TE1[(s0i >>> 8) & 0xff];
        }
        else {
            const s3i = byteSwap(ctrNum) ^ k3;
            t1i = r1_t1_part ^ TE2[(s3i >>> 16) & 0xff];
            t2i = r1_t2_part ^ TE1[(s3i >>> 8) & 0xff];
            t3i = r1_t3_part ^ TE0[s3i & 0xff];
        }
        const u0_base = TE1[(t1i >>> 8) & 0xff] ^ TE2[(t2i >>> 16) & 0xff] ^ TE3[t3i >>> 24] ^ k8;
        const u1_base = TE0[t1i & 0xff] ^ TE1[(t2i >>> 8) & 0xff] ^ TE2[(t3i >>> 16) & 0xff] ^ k9;
        const u2_base = TE0[t2i & 0xff] ^ TE1[(t3i >>> 8) & 0xff] ^ TE3[t1i >>> 24] ^ k10;
        const u3_base = TE0[t3i & 0xff] ^ TE2[(t1i >>> 16) & 0xff] ^ TE3[t2i >>> 24] ^ k11;
        ctrChunkR12Univ(r1_t0_base, u0_base, u1_base, u2_base, u3_base, lo, kb, isCtrLE, src32, dst32, p, end, o);
        const blocksDone = (end - p) >>> 2;
        const nextCtr = (ctrNum + blocksDone) >>> 0;
        if (!isCtr32 && !isCtrLE && nextCtr < ctrNum) {
            const w2 = (byteSwap(c2) + 1) >>> 0;
            c2 = byteSwap(w2);
            if (w2 === 0) {
                const w1 = (byteSwap(c1) + 1) >>> 0;
                c1 = byteSwap(w1);
                if (w1 === 0)
                    c0 = byteSwap((byteSwap(c0) + 1) >>> 0);
            }
            const s0c = c0 ^ k0, s1c = c1 ^ k1, s2c = c2 ^ k2;
            r1_t0_base = TE0[s0c & 0xff] ^ TE1[(s1c >>> 8) & 0xff] ^ TE2[(s2c >>> 16) & 0xff] ^ k4;
            r1_t1_part = TE0[s1c & 0xff] ^ TE1[(s2c >>> 8) & 0xff] ^ TE3[s0c >>> 24] ^ k5;
            r1_t2_part = TE0[s2c & 0xff] ^ TE2[(s0c >>> 16) & 0xff] ^ TE3[s1c >>> 24] ^ k6;
            r1_t3_part = TE1[(s0c >>> 8) & 0xff] ^ TE2[(s1c >>> 16) & 0xff] ^ TE3[s2c >>> 24] ^ k7;
        }
        ctrNum = nextCtr;
        p = end;
    }
    if (isCtrLE)
        c0 = ctrNum;
    else
        c3 = byteSwap(ctrNum);
    BLK[0] = c0;
    BLK[1] = c1;
    BLK[2] = c2;
    BLK[3] = c3;
}
const MAX_ALIGNED_CHUNK = 0x40000000;
function ctrCoreXK(totalWords, isCtrLE, isCtr32, c0, c1, c2, c3, src, dst) {
    const len = src.length;
    // Avoid int32 bit ops on total byte length (`len & ~15` truncates >= 2 GiB).
    const full = len - (len % BLOCK_SIZE);
    if (full > 0) {
        if (isLE && ((src.byteOffset | dst.byteOffset) & 3) === 0) {
            let off = 0;
            while (off < full) {
                const chunk = full - off > MAX_ALIGNED_CHUNK ? MAX_ALIGNED_CHUNK : full - off;
                const n32 = chunk >>> 2;
                const s32 = new Int32Array(src.buffer, src.byteOffset + off, n32);
                const d32 = new Int32Array(dst.buffer, dst.byteOffset + off, n32);
                ctrWordsXK(totalWords, isCtrLE, isCtr32, c0, c1, c2, c3, s32, d32, n32);
                c0 = BLK[0];
                c1 = BLK[1];
                c2 = BLK[2];
                c3 = BLK[3];
                off += chunk;
            }
        }
        else {
            // Unaligned views or big-endian host: stream through 4 KB aligned `IO_CHUNK`
            // without allocating a full-size temporary copy; overlap-safe under `complexOverlapBytes`.
            try {
                let off = 0;
                while (off < full) {
                    const chunk = full - off > 4096 ? 4096 : full - off;
                    const n32 = chunk >>> 2;
                    for (let i = 0, p = off; i < n32; i++, p += 4)
                        IO_CHUNK[i] = le32(src, p);
                    ctrWordsXK(totalWords, isCtrLE, isCtr32, c0, c1, c2, c3, IO_CHUNK, IO_CHUNK, n32);
                    c0 = BLK[0];
                    c1 = BLK[1];
                    c2 = BLK[2];
                    c3 = BLK[3];
                    for (let i = 0, p = off; i < n32; i++, p += 4)
                        putLE32(dst, p, IO_CHUNK[i]);
                    off += chunk;
                }
            }
            finally {
                IO_CHUNK.fill(0);
            }
        }
    }
    if (full < len) {
        aesEncBlockXK(c0, c1, c2, c3, totalWords);
        try {
            putLE32(CTR_TAIL, 0, BLK[0]);
            putLE32(CTR_TAIL, 4, BLK[1]);
            putLE32(CTR_TAIL, 8, BLK[2]);
            putLE32(CTR_TAIL, 12, BLK[3]);
            for (let i = full, pos = 0; i < len; i++, pos++)
                dst[i] = src[i] ^ CTR_TAIL[pos];
        }
        finally {
            CTR_TAIL.fill(0);
        }
    }
    // Preserve counter after full blocks (unsafe contract leaves partial-block continuation
    // to caller).
    BLK[0] = c0;
    BLK[1] = c1;
    BLK[2] = c2;
    BLK[3] = c3;
}
function feedAeadLengths(wipeLen, aadLen, dataLen, rev) {
    const aBits = aadLen * 8;
    const dBits = dataLen * 8;
    const ahi = Math.floor(aBits / 0x100000000) | 0;
    const alo = aBits | 0;
    const dhi = Math.floor(dBits / 0x100000000) | 0;
    const dlo = dBits | 0;
    // GCM serializes [len(AAD)]_64be || [len(C)]_64be;
    // POLYVAL reverses [len(AAD)]_64le || [len(P)]_64le -> [len(P)]_64be || [len(AAD)]_64be.
    if (rev)
        _ghashScratchWord(wipeLen, dhi, dlo, ahi, alo);
    else
        _ghashScratchWord(wipeLen, ahi, alo, dhi, dlo);
}
const gcm = /* @__PURE__ */ wrapCipher({ blockSize: 16, nonceLength: 12, tagLength: 16, withAAD: true, varSizeNonce: true }, function aesgcm(key, nonce, AAD, ...extra) {
    _checkExtraAAD(extra, true);
    // SP 800-38D lets implementations narrow supported IV lengths.
    // This wrapper intentionally requires at least 8 bytes; OpenSSL accepts shorter IVs too.
    // 12-byte nonces take the fast path; other allowed lengths use GHASH to derive J0.
    if (nonce.length < 8)
        throw new Error('aes/gcm: invalid nonce length');
    const tagLength = 16;
    const is96 = nonce.length === 12;
    function initGcm(tw, dataLen) {
        const aadLen = AAD ? AAD.length : 0;
        aesEncBlockXK(0, 0, 0, 0, tw);
        const macLen = is96 ? dataLen + aadLen : dataLen + aadLen + nonce.length;
        const wipeLen = _ghashScratchInit(byteSwap(BLK[0]), byteSwap(BLK[1]), byteSwap(BLK[2]), byteSwap(BLK[3]), macLen);
        let j0;
        let j1;
        let j2;
        let j3;
        // NIST SP 800-38D §7.1: 96-bit nonces append 0x00000001; others derive J0 via GHASH.
        if (is96) {
            j0 = le32(nonce, 0);
            j1 = le32(nonce, 4);
            j2 = le32(nonce, 8);
            j3 = 0x01000000; // BE 0x00000001 in LE word layout
        }
        else {
            _ghashScratchUpdate(wipeLen, nonce, false);
            const nb = nonce.length * 8;
            _ghashScratchWord(wipeLen, 0, 0, Math.floor(nb / 0x100000000) | 0, nb | 0);
            const st = _ghashScratchState();
            j0 = byteSwap(st[0]);
            j1 = byteSwap(st[1]);
            j2 = byteSwap(st[2]);
            j3 = byteSwap(st[3]);
            _ghashScratchReset();
        }
        aesEncBlockXK(j0, j1, j2, j3, tw);
        const tm0 = byteSwap(BLK[0]);
        const tm1 = byteSwap(BLK[1]);
        const tm2 = byteSwap(BLK[2]);
        const tm3 = byteSwap(BLK[3]);
        const c3 = byteSwap((byteSwap(j3) + 1) >>> 0);
        return { wipeLen, aadLen, j0, j1, j2, c3, tm0, tm1, tm2, tm3 };
    }
    return {
        encrypt(plaintext) {
            const len = plaintext.length;
            let wipeLen = 0;
            try {
                const tw = expandKeyInto(key, XK);
                const out = new Uint8Array(len + tagLength);
                const g = initGcm(tw, len);
                wipeLen = g.wipeLen;
                const ct = out.subarray(0, len);
                ctrCoreXK(tw, false, true, g.j0, g.j1, g.j2, g.c3, plaintext, ct);
                if (AAD && g.aadLen)
                    _ghashScratchUpdate(wipeLen, AAD, false);
                if (len)
                    _ghashScratchUpdate(wipeLen, ct, false);
                feedAeadLengths(wipeLen, g.aadLen, len, false);
                _ghashScratchDigest(out, len, g.tm0, g.tm1, g.tm2, g.tm3, false);
                return out;
            }
            finally {
                XK.fill(0);
                BLK.fill(0);
                if (wipeLen)
                    _ghashScratchWipe(wipeLen);
            }
        },
        decrypt(ciphertext) {
            const data = ciphertext.subarray(0, -tagLength);
            const passedTag = ciphertext.subarray(-tagLength);
            const len = data.length;
            let wipeLen = 0;
            try {
                const tw = expandKeyInto(key, XK);
                const g = initGcm(tw, len);
                wipeLen = g.wipeLen;
                if (AAD && g.aadLen)
                    _ghashScratchUpdate(wipeLen, AAD, false);
                if (len)
                    _ghashScratchUpdate(wipeLen, data, false);
                feedAeadLengths(wipeLen, g.aadLen, len, false);
                _ghashScratchDigest(AEAD_TAG, 0, g.tm0, g.tm1, g.tm2, g.tm3, false);
                // NIST SP 800-38D §7.2 permits equivalent step orderings; verify the
                // tag before CTR so unauthenticated plaintext is never materialized.
                if (!equalBytes(AEAD_TAG, passedTag))
                    throw new Error('aes-gcm: invalid tag');
                const out = new Uint8Array(len);
                ctrCoreXK(tw, false, true, g.j0, g.j1, g.j2, g.c3, data, out);
                return out;
            }
            finally {
                XK.fill(0);
                BLK.fill(0);
                AEAD_TAG.fill(0);
                if (wipeLen)
                    _ghashScratchWipe(wipeLen);
            }
        },
    };
});
return { gcm };
})();
return aes.gcm;
})();
