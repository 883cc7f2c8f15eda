"""SSH-log codec: encode/decode throughput (codec only, no back-end) on the sample log repeated to
at least 50 MB, and the self-check blob size against xz -9 -T1 and zstd -19 on the sample itself."""
import contextlib
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import exact_ssh

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data" / "ssh"
LOG = DATA / "OpenSSH_2k.log"
TEMPLATES = DATA / "OpenSSH_2k.log_templates.csv"


def best_of(n, fn):
    best = None
    for _ in range(n):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return best, out


def tool_size(cmd, path):
    return len(subprocess.run(cmd + [str(path)], capture_output=True, check=True).stdout)


def main():
    if not LOG.exists():
        sys.exit(f"sample log not found at {LOG}")
    sample = LOG.read_bytes()
    reps = -(-50_000_000 // len(sample))
    big = sample * reps
    codec = exact_ssh.LosslessSSH(str(TEMPLATES))
    with tempfile.TemporaryDirectory() as tmp:
        p = pathlib.Path(tmp) / "big.log"
        p.write_bytes(big)
        t_enc, (streams, stats, src) = best_of(3, lambda: codec.encode(str(p)))
        fresh = exact_ssh.LosslessSSH()
        t_dec, out = best_of(3, lambda: fresh.decode(streams))
        assert out == big
    mb = len(big) / 1e6
    print(f"input: sample x{reps} = {len(big):,} bytes, {stats['lines']:,} lines")
    print(f"encode (codec only): {mb / t_enc:8.1f} MB/s")
    print(f"decode (codec only): {mb / t_dec:8.1f} MB/s")

    with contextlib.redirect_stdout(io.StringIO()):
        ok, blob_len, xz_py = exact_ssh.run(str(LOG), str(TEMPLATES), 9)
    xz9 = tool_size(["xz", "-9", "-T1", "-c"], LOG)
    zst = tool_size(["zstd", "-19", "-c", "-q"], LOG)
    print()
    print(f"{'file':<18}{'size':>10}{'qh7 blob':>10}{'xz -9':>10}{'zstd -19':>10}{'blob/xz':>9}{'blob/zstd':>10}")
    print(f"{LOG.name:<18}{len(sample):>10,}{blob_len:>10,}{xz9:>10,}{zst:>10,}{blob_len / xz9:>9.3f}"
          f"{blob_len / zst:>10.3f}")
    print(f"self-check lossless: {ok}")

    # Matching stays linear on hostile messages (the interpreter's re beside it where it finishes).
    import re
    print()
    print(f"{'hostile message':<44}{'bytes':>11}{'match s':>10}{'re s':>9}")
    near = "Accepted password for " + "x from " * 43000 + "ssh2"
    fits = "Accepted password for " + "x from " * 43000 + "y port 22 ssh2"
    text = ",".join(["<*>"] * 801)
    many = exact_ssh.LosslessSSH()
    many.templates = [(text, re.compile("^" + re.escape(text).replace("<\\*>", "(.+?)") + "$"))]
    many.template_strs = [text]
    cases = [("real catalogue, 300 KB near miss", codec, near, False),
             ("real catalogue, 300 KB match", codec, fits, True),
             ("801 markers, 5 MB of the piece", many, "," * 5_000_000, False)]
    for label, c, msg, with_re in cases:
        t, _ = best_of(1, lambda: c.match_template(msg))
        t_re = "-"
        if with_re:
            dt, _ = best_of(1, lambda: [p.match(msg) for _, p in c.templates])
            t_re = f"{dt:.3f}"
        print(f"{label:<44}{len(msg):>11,}{t:>10.3f}{t_re:>9}")


if __name__ == "__main__":
    main()
