"""Numeric column engine: methods, the QH7O container, the search, bounded mode, command line."""
import io
import lzma
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qh7_optimize as q

I64 = st.integers(-2**63, 2**63 - 1)
EDGES = st.sampled_from([-2**63, -2**63 + 1, -2**53 - 1, 2**53 + 1, 2**63 - 2, 2**63 - 1, -1, 0, 1])
COLUMN = st.one_of(
    st.lists(st.one_of(I64, EDGES), max_size=40),
    st.lists(st.integers(-1000, 1000), min_size=20, max_size=300),  # long enough for every method
    st.builds(lambda a, b, n: [a + b * i for i in range(n)], st.integers(-10**6, 10**6), st.integers(-50, 50),
              st.integers(0, 200)),
)
SLOW = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def i64(v):
    return np.array(v, dtype=np.int64)


# ---- methods ----

@pytest.mark.parametrize("mid, column, params, residual", [
    (1, [5, 7, 4], "", [5, 2, -3]),
    (2, [5, 7, 4], "", [5, -3, -5]),
    (1, [-2**63, 2**63 - 1], "", [-2**63, -1]),
    (3, [1, 2, 3, 4, 5, 6], "", [1, 2, 3, 4, 5, 6]),
    (3, [7] * 10, "048010801080108010", [7, 7, 7, 7, 0, 0, 0, 0, 0, 0]),
    (4, [3, 3, 3, 3], "0300000003000000000204180000000000", [0, 0, 0, 0]),
    (4, [-123456], "0100000001000000" + "00" + "ff880f" + "00", [0]),
])
def test_method_examples(mid, column, params, residual):
    _, enc, dec = q.METHODS[mid]
    p, r = enc(i64(column))
    assert p.hex() == params and r.tolist() == residual
    assert dec(p, i64(r), len(column)).tolist() == column


@settings(max_examples=60, deadline=None)
@given(COLUMN)
def test_every_method_inverts_its_encoder(column):
    x = i64(column)
    for mid, (name, enc, dec) in q.METHODS.items():
        if not column and mid in (1, 2, 4):
            with pytest.raises((IndexError, ValueError)):
                enc(x)
            continue
        p, r = enc(x)
        assert dec(p, i64(r), len(x)).tolist() == column, name


def test_public_double_delta_and_table_entry_agree():
    x = i64([9, -4, 2**62, -2**63, 17])
    assert q.m_ddelta_e(x)[1].tolist() == q.METHODS[2][1](x)[1].tolist() == q._ddelta_pack(x).tolist()
    assert q._ddelta_unpack(q._ddelta_pack(x)).tolist() == x.tolist()
    assert list(q.METHODS) == [0, 1, 2, 3, 4]
    assert [m[0] for m in q.METHODS.values()] == ["identity", "delta", "double_delta", "ar_lpc", "fft_sparse"]


def test_lpc_weights_are_the_least_squares_fit():
    rng = np.random.default_rng(7)
    x = np.zeros(3000)
    for t in range(2, 3000):
        x[t] = 1.6 * x[t - 1] - 0.7 * x[t - 2] + rng.normal(0, 50)
    x = x.astype(np.int64)
    params, _ = q.m_arlpc_e(x)
    p = params[0]
    got, _ = q._unvarint(params[1:], p)
    X = np.stack([x[p - 1 - j: len(x) - 1 - j] for j in range(p)], axis=1).astype(float)
    c = np.linalg.lstsq(X, x[p:].astype(float), rcond=None)[0]
    assert np.abs(got - np.round(c * 4096)).max() <= 1


def test_fft_bins_and_prediction_follow_the_real_spectrum():
    t = np.arange(500)
    x = (1000 * np.sin(2 * np.pi * 7 * t / 500) + 300 * np.cos(2 * np.pi * 31 * t / 500) + (t % 3)).astype(np.int64)
    params, r = q.m_fft_e(x)
    m, k = struct.unpack_from("<II", params)
    assert (m, k) == (251, 12)
    idx, pos = q._unvarint(params[8:], k)
    re, pos2 = q._unvarint(params[8 + pos:], k)
    im, _ = q._unvarint(params[8 + pos + pos2:], k)
    X = np.fft.rfft(x.astype(float))
    assert sorted(idx.tolist()) == idx.tolist()
    assert set(idx.tolist()) == set(np.argsort(-np.abs(X), kind="stable")[:12].tolist())
    assert np.abs(re - np.round(X[idx].real)).max() <= 1 and np.abs(im - np.round(X[idx].imag)).max() <= 1
    Y = np.zeros(m, complex)
    Y[idx] = re + 1j * im
    assert np.abs((x - r) - np.round(np.fft.irfft(Y, len(x)))).max() <= 1
    assert len(params) > 8 and q.m_fft_e(np.arange(21))[0][4] == 11
    with pytest.raises(ValueError, match="at most 256"):
        q.m_fft_e(np.arange(1000), k=300)


@pytest.mark.parametrize("dec, params, exc", [
    (4, b"\x01\x00\x00", struct.error),
    (4, struct.pack("<II", 3, 2**32 - 1) + b"\x00" * 9, IndexError),   # K far beyond the bytes
    (4, struct.pack("<II", 3, 1) + b"\x06\x00\x00", IndexError),         # bin index 3 of m = 3
    (3, b"\x04\x02", IndexError),                                        # 4 weights, 1 present
])
def test_method_decoders_refuse_bad_params(dec, params, exc):
    with pytest.raises(exc):
        q.METHODS[dec][2](params, i64([0, 0, 0, 0]), 4)


# ---- container and search ----

def baseline(column):
    raw = q._varint(i64(column))
    return min(len(q.CODECS[b][1](raw)) for b in q._AVAIL)


@SLOW
@given(COLUMN)
def test_compress_column_round_trips_and_is_never_worse(column):
    blob = q.compress_column(column)
    values, info = q.decompress_column(blob)
    assert values.dtype == np.int64 and values.tolist() == column
    assert info["mode"] == "lossless" and info["max_abs_error"] == 0
    assert len(blob) - 64 <= baseline(column)
    assert blob[:5] == b"QH7O\x02" and struct.unpack_from("<Q", blob, 8)[0] == len(column)


@SLOW
@given(st.one_of(COLUMN, st.lists(st.integers(2**63 - 2**20, 2**63 - 1), min_size=1, max_size=30),
                 st.lists(st.integers(-2**63, -2**63 + 2**20), min_size=1, max_size=30)),
       st.sampled_from([1e-6, 0.001, 0.01, 0.3, 0.5, 2.0, 1e6]))
def test_bounded_mode_keeps_its_bound(column, bound):
    try:
        blob = q.compress_column(column, bound)
    except ValueError:
        return
    values, info = q.decompress_column(blob)
    x = [int(v) for v in column]
    rng = max(x) - min(x)
    err = max((abs(int(a) - b) for a, b in zip(values, x)), default=0)
    assert info["mode"] == "bounded"
    assert err <= info["max_abs_error"] <= bound * max(rng, 1)


@pytest.mark.parametrize("column, bound, step, expect", [
    (list(range(0, 1001)), 0.01, 20, None),
    ([6433373226265668], 17.5, 35, None),       # a double division would land 18 off
    ([2**53 + 1], 0.5, 1, [2**53 + 1]),
    ([2**63 - 1, 2**63 - 1], 1.0, 2, [2**63 - 2] * 2),   # nearest multiple int64 can hold
    ([4, 4, 4], 0.3, 1, [4, 4, 4]),              # constant: range taken as 1
])
def test_bounded_steps(column, bound, step, expect):
    blob = q.compress_column(column, bound_frac=bound)
    values, info = q.decompress_column(blob)
    assert struct.unpack_from("<q", blob, 16)[0] == step and blob[5] == 1
    assert info["max_abs_error"] == step // 2
    assert all(abs(int(a) - b) <= step // 2 for a, b in zip(values, column))
    if expect is not None:
        assert values.tolist() == expect
    if step == 20:
        assert values[30] == 40 and values[10] == 0 and values[50] == 40  # halves go to the even quotient


@pytest.mark.parametrize("column, bound, exc", [
    ([], 0.1, ValueError),
    ([1, 2], float("inf"), OverflowError),
    ([0, 2**63 - 1], 0.271, ValueError),   # the multiple nearest 2^63 - 1 lies beyond int64
])
def test_bounded_refusals(column, bound, exc):
    with pytest.raises(exc):
        q.compress_column(column, bound)


@pytest.mark.parametrize("bound", [0, -1.0, 0.0])
def test_no_positive_bound_is_lossless(bound):
    blob = q.compress_column([1, 5, 9], bound)
    assert blob[5] == 0 and struct.unpack_from("<q", blob, 16)[0] == 0


def test_empty_column_and_certificate():
    blob = q.compress_column([])
    values, info = q.decompress_column(blob)
    assert values.tolist() == [] and blob.endswith(__import__("hashlib").sha256(b"").digest())
    cert = q.bound_certificate(blob)
    import hashlib
    assert list(cert) == ["mode", "max_abs_error", "container_sha256", "certificate_sha256"]
    assert cert["container_sha256"] == hashlib.sha256(blob).hexdigest()
    assert cert["certificate_sha256"] == hashlib.sha256(f"lossless|0|{cert['container_sha256']}".encode()).hexdigest()


def test_try_all_and_pack():
    best = q._try_all(i64(np.arange(100)))
    total, mid, bid, params, payload = best
    assert total == len(params) + len(payload) and q.METHODS[mid][0] in ("delta", "double_delta")
    blob = q._pack(0, mid, bid, params, payload, 100, 0, i64(np.arange(100)))
    assert q.decompress_column(blob)[0].tolist() == list(range(100))
    with pytest.raises(struct.error):
        q._pack(256, 0, 0, b"", b"", 0, 0, i64([]))


def sample():
    return q.compress_column(list(range(40)) + [7, -3] * 20, 0.01)


def mutated(blob, at, value):
    b = bytearray(blob)
    b[at] = value
    return bytes(b)


def test_container_mutations():
    blob = sample()
    values, info = q.decompress_column(blob)
    cert = q.bound_certificate(blob)
    assert q.decompress_column(mutated(blob, 4, 9))[0].tolist() == values.tolist()          # version ignored
    lossless = mutated(blob, 5, 0)
    assert q.decompress_column(lossless)[1]["mode"] == "lossless"
    assert q.bound_certificate(lossless)["certificate_sha256"] != cert["certificate_sha256"]
    longer = blob + b"tail"
    assert q.decompress_column(longer)[0].tolist() == values.tolist()
    assert q.bound_certificate(longer)["container_sha256"] != cert["container_sha256"]
    for bad in (mutated(blob, len(blob) - 1, blob[-1] ^ 1), blob[:-1], mutated(blob, 16, blob[16] + 1)):
        with pytest.raises(ValueError, match=r"integrity check failed \(QH7O trailer mismatch\)"):
            q.bound_certificate(bad)
    with pytest.raises(AssertionError, match="not an QH7O container"):
        q.decompress_column(b"QH7X" + blob[4:])
    for at in (6, 7):
        with pytest.raises(KeyError) as e:
            q.decompress_column(mutated(blob, at, 9))
        assert e.value.args == (9,)
    with pytest.raises(struct.error):
        q.decompress_column(blob[:20])


def forge(method=0, backend=0, n=1, params=b"", raw=b"\x00", payload=None, step=0):
    payload = q.CODECS[backend][1](raw) if payload is None else payload
    return (b"QH7O" + bytes([2, 0, method, backend]) + struct.pack("<Qq", n, step)
            + struct.pack("<I", len(params)) + params + struct.pack("<I", len(payload)) + payload + b"\x00" * 32)


def zstd_bomb():
    return b"\x28\xb5\x2f\xfd\xe0" + struct.pack("<Q", 2**40) + (3 << 3 | 1).to_bytes(3, "little") + b"\x00\x00\x00"


@pytest.mark.parametrize("blob, exc", [
    (forge(n=2**33), IndexError),                                        # n beyond the residual
    (forge(backend=1, payload=zstd_bomb()), ValueError),                 # a frame declaring 1 TiB
    (forge(method=4, n=4, raw=b"\x00" * 4, params=struct.pack("<II", 3, 2**32 - 1)), IndexError),
    (forge(method=4, n=4, raw=b"\x00" * 4, params=struct.pack("<II", 2**32 - 1, 1) + b"\xfe\xff\xff\xff\x0f\x00\x00"),
     ValueError),                                                        # a huge m needs no m-sized array
    (forge(method=3, n=3, raw=b"\x02\x02\x02", params=b"\xff\x01"), IndexError),
])
def test_hostile_containers_raise(blob, exc):
    with pytest.raises(exc):
        q.decompress_column(blob)


def test_spectrum_bins_beyond_the_cap_are_refused():
    params = struct.pack("<II", 501, 300) + q._varint(range(300)) + b"\x00" * 600
    with pytest.raises(ValueError, match="more than 256 spectrum bins"):
        q.decompress_column(forge(method=4, n=1000, raw=b"\x00" * 1000, params=params))


def test_stream_cap_applies_to_reading_and_writing(monkeypatch):
    blob = q.compress_column(list(range(0, 5000, 7)))
    monkeypatch.setattr(q, "_MAX_STREAM", 100)
    with pytest.raises(ValueError, match="decoded size exceeds ceiling"):
        q.decompress_column(blob)
    with pytest.raises(ValueError, match="_MAX_STREAM"):
        q.compress_column(list(range(0, 5000, 7)))


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_random_damage_never_passes_or_crashes(data):
    blob = SAMPLE_BLOB
    at = data.draw(st.integers(0, len(blob) - 1))
    value = data.draw(st.integers(0, 255).filter(lambda v: v != blob[at]))
    cut = data.draw(st.integers(len(blob) // 2, len(blob)))
    damaged = mutated(blob, at, value)[:cut]
    try:
        values, info = q.decompress_column(damaged)
    except (ValueError, IndexError, KeyError, OverflowError, AssertionError, OSError, struct.error, zlib.error,
            lzma.LZMAError):
        return
    # Only fields outside the digest's reach may change: version, mode, trailing bytes.
    assert values.tolist() == SAMPLE_VALUES


SAMPLE_BLOB = q.compress_column([int(1000 * np.sin(i / 5)) for i in range(300)])
SAMPLE_VALUES = [int(1000 * np.sin(i / 5)) for i in range(300)]


# ---- loading and the command line ----

def test_load_by_extension(tmp_path):
    (tmp_path / "c.csv").write_text("1,2.9,-2.9\n# note\n\n4,5,6\n")
    assert q._load(str(tmp_path / "c.csv")).tolist() == [1, 2, -2, 4, 5, 6]
    np.save(tmp_path / "a.npy", np.array([[1.5, -2.5], [3, 4]]))
    assert q._load(str(tmp_path / "a.npy")).tolist() == [1, -2, 3, 4]
    (tmp_path / "raw.bin").write_bytes(b"\x00\x7f\xff")
    got = q._load(str(tmp_path / "raw.bin"))
    assert got.dtype == np.int64 and got.tolist() == [0, 127, 255]


@pytest.mark.parametrize("text, values", [
    ("9007199254740993\n1\n", [2**53 + 1, 1]),      # past 2**53 a float64 holds the neighbour
    ("ts,id\n1,1234567890123456789\n", [1, 1234567890123456789]),
    ("-9223372036854775808, 9223372036854775807\n", [-2**63, 2**63 - 1]),
])
def test_a_text_table_of_whole_numbers_is_kept_exactly(tmp_path, text, values):
    src, out = tmp_path / "data.csv", tmp_path / "out.qh7o"
    src.write_text(text)
    assert q._load(str(src)).tolist() == values
    assert q.main(["compress", str(src), str(out)]) == 0
    assert q.decompress_column(out.read_bytes())[0].tolist() == values


@pytest.mark.parametrize("text, names, values", [
    ("ts,value\n1,10\n2,20\n", ["ts", "value"], [1, 10, 2, 20]),
    ('"ts", "price"\r\n1,2\r\n3,4\r\n', ['"ts"', '"price"'], [1, 2, 3, 4]),
    ("id,7\n1,2\n", ["id", "7"], [1, 2]),          # one field that is no number makes it a label line
    ("1,2\n3,4\n", [], [1, 2, 3, 4]),               # numbers only: no label line
])
def test_a_label_line_is_taken_as_names(tmp_path, capsys, text, names, values):
    src = tmp_path / "data.csv"
    src.write_text(text)
    assert q._load(str(src)).tolist() == values
    assert q.main(["compress", str(src), str(tmp_path / "out.qh7o")]) == 0
    out = capsys.readouterr().out.splitlines()
    said = [line for line in out if line.startswith("label line")]
    assert said == ([f"label line taken as names, not stored: {', '.join(names)}  ({len(values)} values follow it, "
                     "row by row)"] if names else [])
    assert out[-1].startswith(f"wrote {tmp_path / 'out.qh7o'}  ")
    assert q.decompress_column((tmp_path / "out.qh7o").read_bytes())[0].tolist() == values


USAGE = "usage: qh7-optimize compress IN OUT [--bound F] | decompress IN OUT | verify IN"


def test_usage_and_unknown_operation(capsys):
    for help_word in ("-h", "--help"):
        assert q.main([help_word]) == 0
        out = capsys.readouterr().out
        assert out.startswith("qh7_optimize \u2014 QH-7 adaptive") and out.endswith("in.qh7o\n\n")


@pytest.mark.parametrize("argv, last", [
    ([], "an operation is required"),
    (["help"], "unknown operation 'help'"),
    (["compress", "x.npy"], "missing arguments"),
    (["compress", "x.npy", "o.qh7o", "--bound"], "argument --bound: expected one argument"),
    (["compress", "x.npy", "o.qh7o", "--bound", "tiny"], "argument --bound: invalid float value: 'tiny'"),
    (["compress", "x.npy", "o.qh7o", "--bonud", "0.1"], "unrecognized arguments: --bonud"),
])
def test_usage_errors(capsys, argv, last):
    with pytest.raises(SystemExit) as e:
        q.main(argv)
    assert e.value.code == 2
    assert capsys.readouterr().err == f"{USAGE}\nqh7-optimize: error: {last}\n"


def test_bounded_mode_keeps_its_bound_on_real_values(tmp_path, capsys):
    rng = np.random.default_rng(7)
    # Exchange rates: integers cannot hold them within any bound below 1, so nothing is written.
    np.save(tmp_path / "rates.npy", 0.5 + rng.random(500))
    with pytest.raises(ValueError, match=r"^qh7_optimize: bounded mode cannot keep max_abs_error 0 on these values"):
        q.main(["compress", str(tmp_path / "rates.npy"), str(tmp_path / "r.qh7o"), "--bound", "0.001"])
    assert not (tmp_path / "r.qh7o").exists()
    # Prices in the millions: the certified bound holds for the decoded values against the given ones.
    prices = 1e6 * rng.random(500)
    np.save(tmp_path / "prices.npy", prices)
    assert q.main(["compress", str(tmp_path / "prices.npy"), str(tmp_path / "p.qh7o"), "--bound", "0.001"]) == 0
    blob = (tmp_path / "p.qh7o").read_bytes()
    back, info = q.decompress_column(blob)
    cert = q.bound_certificate(blob)
    assert 0 < np.abs(prices - back).max() <= cert["max_abs_error"] == info["max_abs_error"] <= 0.001 * 1e6


def test_missing_numpy_refuses(monkeypatch, capsys):
    monkeypatch.setattr(q, "np", None)
    assert q.main(["verify", "x"]) == 1
    assert capsys.readouterr().err.startswith("error: `qh7 optimize` needs numpy")
    assert q.main(["-h"]) == 0


def test_cli_round_trips(tmp_path, capsys):
    src = tmp_path / "c.npy"
    col = (np.arange(2000) * 3 + (np.arange(2000) % 7)).astype(np.int64)
    np.save(src, col)
    out = tmp_path / "c.qh7o"
    assert q.main(["compress", str(src), str(out), "--bound", "0.01"]) == 0
    lines = capsys.readouterr().out.splitlines()
    size = out.stat().st_size
    assert lines[0].startswith(f"wrote {out}  {size} bytes  method=") and " mode=bounded max_err=" in lines[0]
    cert = q.bound_certificate(out.read_bytes())
    assert lines[1] == f"certificate: {cert['certificate_sha256'][:16]} ..."
    assert q.main(["verify", str(out)]) == 0
    v = capsys.readouterr().out.splitlines()
    assert v[0].startswith("OK  integrity verified  2000 values  {'mode': 'bounded', 'method': ")
    assert v[1] == f"bound certificate: {cert!r}"

    lossless = tmp_path / "l.qh7o"
    assert q.main(["compress", str(src), str(lossless), "--bound", "0"]) == 0
    assert capsys.readouterr().out.count("\n") == 1
    for name in ("back.npy", "back.txt"):
        target = tmp_path / name
        assert q.main(["decompress", str(lossless), str(target)]) == 0
        assert capsys.readouterr().out.startswith(f"wrote {target}  2000 values  (")
        ref = io.BytesIO()
        if name.endswith(".npy"):
            np.save(ref, col)
        else:
            np.savetxt(ref, col, fmt="%d")
        assert target.read_bytes() == ref.getvalue()


def test_cli_damaged_container_leaves_out_untouched(tmp_path, capsys):
    blob = bytearray(q.compress_column(list(range(100))))
    blob[-3] ^= 0x40
    bad = tmp_path / "bad.qh7o"
    bad.write_bytes(bytes(blob))
    out = tmp_path / "out.npy"
    out.write_bytes(b"keep")
    with pytest.raises(ValueError, match=r"integrity check failed \(QH7O trailer mismatch\)"):
        q.main(["decompress", str(bad), str(out)])
    with pytest.raises(ValueError, match="trailer mismatch"):
        q.main(["verify", str(bad)])
    assert out.read_bytes() == b"keep" and sorted(p.name for p in tmp_path.iterdir()) == ["bad.qh7o", "out.npy"]
    assert capsys.readouterr().out == ""
    with pytest.raises(SystemExit):
        q.main(["compress", str(bad)])


def test_module_runs_as_a_program(tmp_path):
    src = tmp_path / "c.csv"
    src.write_text("\n".join(str(i * i) for i in range(50)))
    r = subprocess.run([sys.executable, "-m", "qh7_optimize", "compress", str(src), str(tmp_path / "o.qh7o")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.startswith("wrote ") and "mode=lossless" in r.stdout
    r = subprocess.run([sys.executable, "-m", "qh7_optimize", "verify", str(tmp_path / "missing")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1 and "FileNotFoundError" in r.stderr
