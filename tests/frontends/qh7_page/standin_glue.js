// Test stand-in of the block reader's loader glue: the same module object and qh7q_* calls,
// over a JSON test archive {"types": [...], "total": n, "groups": [{"cols": [[cell, ...], ...],
// "zm": {"col": ["min", "max"]}}]}. Its memory grows (the buffer is replaced) on demand, so the
// page must read through the current buffer; M._live counts blocks not yet freed.
var QH7Module = function (opts) {
  const M = {};
  let mem = new ArrayBuffer(1 << 16), top = 8;
  const sizes = new Map();
  M.HEAPU8 = new Uint8Array(mem);
  M._live = 0;
  M._malloc = n => {
    const at = (top + 7) & ~7;
    top = at + Math.max(n, 1);
    if (top > mem.byteLength) {
      const bigger = new ArrayBuffer(Math.max(top * 2, mem.byteLength * 2));
      new Uint8Array(bigger).set(new Uint8Array(mem));
      mem = bigger;
      M.HEAPU8 = new Uint8Array(mem);
    }
    sizes.set(at, n);
    M._live++;
    return at;
  };
  M._free = p => { if (sizes.delete(p)) M._live--; };
  const files = {};
  M.FS = {writeFile: (path, bytes) => { files[path] = bytes; }};
  const handles = [null];
  const dv = () => new DataView(mem);
  M.ccall = (name, rt, types, args) => M["_" + name](...args.map((a, i) =>
    types[i] === "string" ? a : a));
  M._qh7q_open = path => {
    try {
      const a = JSON.parse(new TextDecoder("utf-8", {fatal: true}).decode(files[path]));
      if (!a || !Array.isArray(a.groups)) return 0;
      handles.push(a);
      return handles.length - 1;
    } catch (e) { return 0; }
  };
  const H = h => handles[h];
  M._qh7q_ncols = h => H(h).types.length;
  M._qh7q_nrowgroups = h => H(h).groups.length;
  M._qh7q_total_rows = h => H(h).total;
  M._qh7q_coltype = (h, c) => H(h).types[c];
  M._qh7q_rows_in_group = (h, g) => { const gr = H(h).groups[g]; return gr ? gr.cols[0].length : 0; };
  M._qh7q_decode_text = (h, g, c, offs, noffs, buf, cap, need) => {
    const cells = H(h).groups[g].cols[c];
    if (cells === undefined || noffs < cells.length + 1) return -1;
    const enc = cells.map(s => new TextEncoder().encode(s));
    const total = enc.reduce((n, b) => n + b.length, 0);
    if (total > cap) { dv().setInt32(need, total, true); return -2; }
    let at = 0;
    enc.forEach((b, i) => { dv().setInt32(offs + 4 * i, at, true); M.HEAPU8.set(b, buf + at); at += b.length; });
    dv().setInt32(offs + 4 * enc.length, at, true);
    M._free(M._malloc(1 << 12));  // grows the memory now and then, as a real decoder may
    return enc.length;
  };
  M._qh7q_decode_int = (h, g, c, out, rows) => {
    const cells = H(h).groups[g].cols[c];
    if (H(h).types[c] !== 1 || cells.length > rows) return -1;
    const vals = [];
    for (const s of cells) {
      let v;
      try { v = BigInt(s); } catch (e) { return -6; }
      if (v < -(2n ** 63n) || v >= 2n ** 63n) return -6;
      vals.push(v);
    }
    vals.forEach((v, i) => dv().setBigInt64(out + 8 * i, v, true));
    return vals.length;
  };
  M._qh7q_zonemap_int = (h, g, c, pmin, pmax) => {
    const z = (H(h).groups[g].zm || {})[String(c)];
    if (!z) return 0;
    dv().setBigInt64(pmin, BigInt(z[0]), true);
    dv().setBigInt64(pmax, BigInt(z[1]), true);
    return 1;
  };
  // The original bytes are the archive's "original" text; its trailer is "sha256" (hex), if any.
  M._qh7q_restore = (h, pout, plen) => {
    const a = H(h);
    if (a.damaged) return -8;
    const b = new TextEncoder().encode(a.original || "");
    const at = M._malloc(b.length);
    M.HEAPU8.set(b, at);
    dv().setInt32(pout, at, true);
    dv().setInt32(plen, b.length, true);
    return 0;
  };
  M._qh7q_digest = (h, out) => {
    const d = H(h).sha256;
    if (!d) return 0;
    for (let i = 0; i < 32; i++) M.HEAPU8[out + i] = parseInt(d.substr(2 * i, 2), 16);
    return 1;
  };
  // Number filters, exact as the real reader's: a number is [sign, BigInt digits, exponent],
  // an infinity or NaN; cells of an integer column must be integers.
  const text = (at, n) => new TextDecoder().decode(M.HEAPU8.slice(at, at + n));
  const NUM = /^\s*([+-]?)(?:(inf|infinity|nan)|(\d(?:_?\d)*)?(?:\.(\d(?:_?\d)*)?)?(?:[eE]([+-]?\d(?:_?\d)*))?)\s*$/i;
  const num = (s, intOnly) => {
    const m = NUM.exec(s);
    if (!m || (!m[2] && !m[3] && !m[4])) return null;
    if (intOnly && (m[2] || m[4] !== undefined || m[5] !== undefined || s.includes("."))) return null;
    const neg = m[1] === "-";
    if (m[2]) return m[2].toLowerCase() === "nan" ? {nan: true} : {inf: neg ? -1 : 1};
    const i = (m[3] || "").replace(/_/g, ""), f = (m[4] || "").replace(/_/g, "");
    const d = BigInt((i + f) || "0");
    return {inf: 0, v: neg ? -d : d, e: BigInt((m[5] || "0").replace(/_/g, "")) - BigInt(f.length)};
  };
  const cmp = (a, b) => {
    if (a.nan || b.nan) return 2;
    if (a.inf || b.inf) return Math.sign((a.inf || 0) - (b.inf || 0));
    const e = a.e < b.e ? a.e : b.e;
    const x = a.v * 10n ** (a.e - e), y = b.v * 10n ** (b.e - e);
    return x < y ? -1 : x > y ? 1 : 0;
  };
  const side = (at, n, low) => n < 0 ? {inf: low ? -1 : 1} : num(text(at, n), false);
  const inside = (v, lo, hi) => v !== null && cmp(v, lo) !== 2 && cmp(v, lo) >= 0 && cmp(v, hi) !== 2 && cmp(v, hi) <= 0;
  M._qh7q_is_number = (at, n) => (num(text(at, n), false) ? 1 : 0);
  M._qh7q_number_in = (t, at, n, lo, ll, hi, hl) => {
    const a = side(lo, ll, true), b = side(hi, hl, false);
    if (!a || !b) return -1;
    return inside(num(text(at, n), t === 1), a, b) ? 1 : 0;
  };
  M._qh7q_zone_excludes = (h, g, c, lo, ll, hi, hl) => {
    const a = side(lo, ll, true), b = side(hi, hl, false);
    if (!a || !b) return -1;
    if (cmp(a, b) === 2 || cmp(a, b) > 0) return 1;
    const z = (H(h).groups[g].zm || {})[String(c)];
    if (!z) return 0;
    return cmp(num(z[1], true), a) < 0 || cmp(num(z[0], true), b) > 0 ? 1 : 0;
  };
  M._qh7q_filter_number = (h, g, c, lo, ll, hi, hl, keep, rows) => {
    const a = side(lo, ll, true), b = side(hi, hl, false), cells = H(h).groups[g].cols[c];
    if (!a || !b || cells.length > rows) return -1;
    cells.forEach((s, i) => { M.HEAPU8[keep + i] = inside(num(s, H(h).types[c] === 1), a, b) ? 1 : 0; });
    M._free(M._malloc(1 << 12));  // grows the memory now and then, as a real decoder may
    return cells.length;
  };
  window.__qh7_standin = M;
  if (!(opts && opts.wasmBinary instanceof Uint8Array)) return Promise.reject(new Error("no wasmBinary"));
  return Promise.resolve(M);
};
