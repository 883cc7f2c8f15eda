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
  window.__qh7_standin = M;
  if (!(opts && opts.wasmBinary instanceof Uint8Array)) return Promise.reject(new Error("no wasmBinary"));
  return Promise.resolve(M);
};
