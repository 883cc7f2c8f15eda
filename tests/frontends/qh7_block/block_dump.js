// Dumps what the WebAssembly block reader answers for one archive, as JSON on stdout:
//   node block_dump.js GLUE.js READER.wasm [--bench] ARCHIVE...
// One answer per archive: its counts, column types and header decision, and for every group and
// column the text cells (hex of their bytes), the integer values (decimal text, or null when the
// call fails) and the zone map; the page's calling pattern is used
// (a size query with no byte buffer, then the call with one), and 64-bit values are read
// through a BigInt64Array of the current memory, which may have grown.
"use strict";
const fs = require("fs");
const [glue, wasmPath, ...rest] = process.argv.slice(2);
const bench = rest[0] === "--bench";
const archives = bench ? rest.slice(1) : rest;
const QH7Module = require(glue);

function decodeText(M, h, g, c) {
  const n = M.ccall("qh7q_rows_in_group", "number", ["number", "number"], [h, g]);
  if (n <= 0) return { r: 0, cells: [] };
  const offs = M._malloc(4 * (n + 1)), need = M._malloc(4);
  let bytes = 0;
  const args = (b, cap) => [h, g, c, offs, n + 1, b, cap, need];
  const types = Array(8).fill("number");
  let r = M.ccall("qh7q_decode_text", "number", types, args(0, 0));
  if (r === -2) {
    const want = Math.max(M.getValue(need, "i32"), 1);
    bytes = M._malloc(want);
    r = M.ccall("qh7q_decode_text", "number", types, args(bytes, want));
  }
  const cells = [];
  if (r >= 0) {
    const o = new Uint32Array(M.HEAPU8.buffer, offs, r + 1);
    for (let i = 0; i < r; i++)
      cells.push(bytes ? Buffer.from(M.HEAPU8.subarray(bytes + o[i], bytes + o[i + 1])).toString("hex") : "");
  }
  if (bytes) M._free(bytes);
  M._free(offs);
  M._free(need);
  return { r, cells };
}

function decodeInt(M, h, g, c) {
  const n = M.ccall("qh7q_rows_in_group", "number", ["number", "number"], [h, g]);
  if (n <= 0) return { r: 0, values: [] };
  const buf = M._malloc(8 * n);
  const r = M.ccall("qh7q_decode_int", "number", Array(5).fill("number"), [h, g, c, buf, n]);
  const values = [];
  if (r > 0) {
    const v = new BigInt64Array(M.HEAPU8.buffer, buf, r);
    for (let i = 0; i < r; i++) values.push(v[i].toString());
  }
  M._free(buf);
  return { r, values };
}

function zonemap(M, h, g, c) {
  const p = M._malloc(16);
  const ok = M.ccall("qh7q_zonemap_int", "number", Array(5).fill("number"), [h, g, c, p, p + 8]);
  const dv = new DataView(M.HEAPU8.buffer, p, 16);
  const out = ok ? [dv.getBigInt64(0, true).toString(), dv.getBigInt64(8, true).toString()] : null;
  M._free(p);
  return out;
}

function dump(M, archive, k) {
  // Each archive under its own name: the file system keeps every one written.
  const name = "/in" + k + ".qh7";
  M.FS.writeFile(name, fs.readFileSync(archive));
  const h = M.ccall("qh7q_open", "number", ["string"], [name]);
  const out = { handle: h };
  if (!h) return out;
  const num = (f, ...a) => M.ccall(f, "number", a.map(() => "number"), a);
  out.ncols = num("qh7q_ncols", h);
  out.nrg = num("qh7q_nrowgroups", h);
  out.total = num("qh7q_total_rows", h);
  out.types = [];
  for (let c = 0; c < out.ncols; c++) out.types.push(num("qh7q_coltype", h, c));
  out.header = num("qh7q_header", h);
  if (bench) {
    // Throughput of the text decode over every block, repeated for a stable figure.
    // Wall and CPU time: the CPU figure holds on a busy machine.
    let bytes = 0, cells = 0, rounds = 0;
    const t0 = process.hrtime.bigint(), c0 = process.cpuUsage();
    do {
      for (let g = 0; g < out.nrg; g++)
        for (let c = 0; c < out.ncols; c++) {
          const d = decodeTextRaw(M, h, g, c);
          bytes += d.bytes;
          cells += d.cells;
        }
      rounds++;
    } while (process.hrtime.bigint() - t0 < 1500000000n || rounds < 2);
    out.seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = process.cpuUsage(c0);
    out.cpu_seconds = (cpu.user + cpu.system) / 1e6;
    out.rounds = rounds;
    out.bytes = bytes;
    out.cells = cells;
  } else {
    out.groups = [];
    for (let g = 0; g < out.nrg; g++) {
      const grp = { rows: num("qh7q_rows_in_group", h, g), cols: [] };
      for (let c = 0; c < out.ncols; c++)
        grp.cols.push({ text: decodeText(M, h, g, c), int: decodeInt(M, h, g, c), zone: zonemap(M, h, g, c) });
      out.groups.push(grp);
    }
  }
  M.ccall("qh7q_close", null, ["number"], [h]);
  M.FS.unlink(name);
  return out;
}

QH7Module({ wasmBinary: fs.readFileSync(wasmPath) }).then((M) => {
  process.stdout.write(JSON.stringify(archives.map((a, k) => dump(M, a, k))));
});

// The page's decode without building strings: the two calls and the byte count.
function decodeTextRaw(M, h, g, c) {
  const n = M.ccall("qh7q_rows_in_group", "number", ["number", "number"], [h, g]);
  if (n <= 0) return { bytes: 0, cells: 0 };
  const offs = M._malloc(4 * (n + 1)), need = M._malloc(4);
  const types = Array(8).fill("number");
  let r = M.ccall("qh7q_decode_text", "number", types, [h, g, c, offs, n + 1, 0, 0, need]);
  let want = 0;
  if (r === -2) {
    want = Math.max(M.getValue(need, "i32"), 1);
    const b = M._malloc(want);
    r = M.ccall("qh7q_decode_text", "number", types, [h, g, c, offs, n + 1, b, want, need]);
    M._free(b);
  }
  M._free(offs);
  M._free(need);
  return { bytes: r >= 0 ? want : 0, cells: Math.max(r, 0) };
}
