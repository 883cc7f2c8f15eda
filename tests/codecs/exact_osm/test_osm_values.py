import pytest
from hypothesis import given, strategies as st

import exact_osm as osm
import qh7_core


@pytest.mark.parametrize("hexbytes,value,nxt", [
    ("00", 0, 1), ("01", -1, 1), ("02", 1, 1), ("03", -2, 1), ("7f", -64, 1), ("8001", 64, 2), ("8101", -65, 2),
    ("feffffffffffffffff01", 2**63 - 1, 10), ("ffffffffffffffffff01", -(2**63), 10),
    ("ffffffffffffffffff7f", -(2**69), 10), ("8000", 0, 2),
])
def test_decode_signed_varint_table(hexbytes, value, nxt):
    assert osm.decode_signed_varint(bytes.fromhex(hexbytes), 0) == (value, nxt)


def test_decode_signed_varint_offsets_and_errors():
    assert osm.decode_signed_varint(bytes.fromhex("058001"), 1) == (64, 3)
    for buf, pos, msg in [(b"", 0, "truncated varint"), (b"\x01", 1, "truncated varint"),
                          (b"\x80", 0, "truncated varint"), (b"\xff" * 10, 0, "varint too long"),
                          (b"\xff" * 12, 0, "varint too long")]:
        with pytest.raises(ValueError, match=msg):
            osm.decode_signed_varint(buf, pos)


@pytest.mark.parametrize("text,epoch", [
    ("1970-01-01T00:00:00Z", 0), ("1969-12-31T23:59:59Z", -1), ("2019-01-01T00:00:00Z", 1546300800),
    ("9999-12-31T23:59:59Z", 253402300799), ("2019-1-1T0:0:0Z", 1546300800), ("2019-01-01t00:00:00z", 1546300800),
    ("2020-02-29T12:00:00Z", 1582977600), ("0001-01-01T00:00:00Z", -62135596800), ("2019-01- 1T00:00:00Z", 1546300800),
])
def test_parse_ts(text, epoch):
    assert osm.parse_ts(text) == epoch


@pytest.mark.parametrize("text", [
    "2019-01-01T00:00:00Z ", "2019-01-01T24:00:00Z", "2019-02-29T00:00:00Z", "2019-01-01T00:00:60Z",
    "19-01-01T00:00:00Z", "2019-13-01T00:00:00Z", "0000-01-01T00:00:00Z", "2019-01-01 00:00:00Z", "",
])
def test_parse_ts_rejects(text):
    with pytest.raises(ValueError):
        osm.parse_ts(text)


@pytest.mark.parametrize("text", ["x", "it's", 'say "hi"', "\u00e9\n"])
def test_parse_ts_message_quotes_like_strptime(text):
    import datetime
    with pytest.raises(ValueError) as want:
        datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ")
    with pytest.raises(ValueError) as got:
        osm.parse_ts(text)
    assert str(got.value) == str(want.value)


def test_parse_ts_type_error():
    with pytest.raises(TypeError):
        osm.parse_ts(None)


@given(st.integers(min_value=-62135596800, max_value=253402300799))
def test_timestamp_round_trip(epoch):
    text = osm.fmt_ts(epoch)
    assert len(text) == 20 and osm.parse_ts(text) == epoch


def test_fmt_ts_range():
    assert osm.fmt_ts(0) == "1970-01-01T00:00:00Z"
    assert osm.fmt_ts(253402300799) == "9999-12-31T23:59:59Z"
    for bad in (253402300800, -62135596801, 2**80):
        with pytest.raises(ValueError):
            osm.fmt_ts(bad)
    assert osm.EPOCH_FMT == "%Y-%m-%dT%H:%M:%SZ"


@pytest.mark.parametrize("text,q,back", [
    ("0", 0, "0"), ("-0", 0, "0"), ("-0.5", -5000000, "-0.5"), ("0.0000001", 1, "0.0000001"),
    ("1e-7", 1, "0.0000001"), ("180", 1800000000, "180"), ("-180", -1800000000, "-180"),
    ("49.611621", 496116210, "49.611621"), ("49.6116210", 496116210, "49.611621"),
    ("6.1319346", 61319346, "6.1319346"), ("90.0", 900000000, "90"), ("+1.5", 15000000, "1.5"),
    ("12.34567895", 123456790, "12.345679"), (" 1.5", 15000000, "1.5"), ("0.00000005", 0, "0"),
    ("0.00000015", 2, "0.0000002"), ("0.00000025", 2, "0.0000002"), ("1_0.5", 105000000, "10.5"),
    (7, 70000000, "7"), (0.25, 2500000, "0.25"),
])
def test_quant_and_fmt_coord(text, q, back):
    assert osm.quant(text) == q
    assert osm.fmt_coord(q) == back


@pytest.mark.parametrize("text,exc", [("inf", OverflowError), ("-Infinity", OverflowError), ("1e309", OverflowError),
                                      ("nan", ValueError), ("abc", ValueError), ("1__0", ValueError), ("", ValueError)])
def test_quant_rejects(text, exc):
    with pytest.raises(exc):
        osm.quant(text)


def test_quant_huge_values_exact():
    assert osm.quant("1e300") == int(1e300 * 1e7)
    assert osm.fmt_coord(-1) == "-0.0000001" and osm.fmt_coord(10) == "0.000001"
    with pytest.raises(OverflowError):
        osm.fmt_coord(10**400)


@given(st.integers(min_value=-(10**15), max_value=10**15))
def test_canonical_coordinates_round_trip(q):
    text = osm.fmt_coord(q)
    assert osm.quant(text) == q


@given(st.one_of(st.integers(-(2**70), 2**70), st.integers(-10**10, 10**10), st.floats(allow_nan=False, allow_infinity=False),
                 st.sampled_from([5 * 10**15 - 1, 5 * 10**15, -5 * 10**15, 2**53 + 1, -0.0, 0.5, -2.5])))
def test_fmt_coord_matches_the_fixed_point_formula(q):
    s = "%.7f" % (q / 1e7)
    assert osm.fmt_coord(q) == s.rstrip("0").rstrip(".")


@given(st.integers(min_value=-62135596800, max_value=253402300799))
def test_fmt_ts_matches_strftime(epoch):
    import datetime
    want = (datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=epoch)).strftime("%Y-%m-%dT%H:%M:%SZ")
    assert osm.fmt_ts(epoch) == want.rjust(20, "0")
