import subprocess
import sys

import pytest

# Every extension with the public classes it must expose, whatever was imported before it.
MODULES = {
    "qh7_core": ["Component", "Adapter"],
    "exact_ssh": ["LosslessSSH"],
    "qh7_optimize": ["compress_column", "decompress_column", "bound_certificate", "main"],
    "qh7_video": ["encode_frames", "decode_frames", "main"],
    "exact_osm": ["decode_signed_varint", "LosslessOSM"],
    "exact_columnar": ["ColumnarDelimited"],
    "exact_qcolumnar": ["QueryableColumnar"],
    "exact_qjson": ["QueryableJSON", "split_line"],
    "exact_qjson2": ["MultiTemplateJSON"],
    "exact_json_v3": ["ShredDeriveJSON", "cdump", "leaf_content"],
    "exact_json_v2": ["ShredJSON", "cdump"],
    "exact_vcf": ["LosslessVCF"],
    "exact_dicom": ["LosslessDICOM"],
    "qh7_media": ["cli", "build", "MAGIC"],
    "exact_log": ["LosslessLog"],
    "exact_jsondoc": ["JSONDoc"],
    "exact_osm_v2": ["ColumnarOSM"],
    "exact_embed": ["LosslessEmbed"],
    "qh7": ["QH7Error", "compress", "decompress", "auto_select", "make_codec"],
    "qh7reader": ["QH7Reader", "NotQueryable"],
    "iceberg_bridge": ["ColdTierGateway", "parse_byte_range", "RangeNotSatisfiable", "tier_dir_to_qh7", "main"],
    "s3_bridge": ["S3Gateway", "SigV4Verifier", "_xml_error", "_csv_cell", "main"],
    "qh7_vault": ["cli", "serve", "_validate"],
    "qh7_bundle": ["create", "extract", "list_entries", "subset", "verify", "main", "BUNDLE_ID"],
    "qh7_doctor": ["scan", "measure", "main", "SKIP_EXT", "_write_html"],
    "qh7_migrate": ["main", "_encode_one", "_walk", "DEFAULT_EXTS"],
    "qh7_rangereader": ["RangeReader", "_read_uvarint"],
    "qh7_sql": ["compile_sql", "run_sql", "main", "cli"],
    "qh7_catalog": ["QH7Catalog", "_num"],
    "qh7remote": ["RemoteQH7", "main"],
    "db_cold": ["Dialect", "dialect_for", "connect", "archive", "query", "main", "LEDGER"],
    "qh7_watch": ["Watcher", "parse_age", "LEDGER", "SKIP_EXT", "HERE", "main"],
    "qh7_tier": ["tier_object", "run_once", "append_ledger", "iter_objects", "should_tier", "make_client", "main",
                 "LEDGER_KEY", "_ALREADY", "_dur", "_epoch", "_sha256_file"],
    "delta_qh7": ["active_data_files", "tier_table", "rehydrate", "main", "QH7_SUFFIX", "LEDGER_NAME"],
    "qh7_cloud": ["CloudStore", "CloudService", "SqlError", "parse_sql"],
    "parquet_bridge": ["to_qh7", "from_qh7", "load_schema", "_type_from_str", "_read_table", "main"],
    "qh7_duckdb": ["read_qh7", "attach_qh7", "schema_of", "_resolve", "main", "Qh7DuckdbColumn"],
    "qh7_arrow": ["to_arrow", "to_pandas", "to_polars", "write_ipc", "write_feather", "batches", "schema_of", "main",
                  "Qh7ArrowBatches"],
    "qh7_table": ["AppendableTable", "MANIFEST", "HERE", "_count_rows", "main"],
    "qh7_live": ["run", "main", "HERE"],
    "qh7_attest": ["attest", "render", "rfc3161_timestamp", "_build_tsq", "main", "DEFAULT_TSA_URL", "HERE"],
    "qh7_page": ["build", "main", "HERE", "SITE", "TEMPLATE", "_is_number", "_sniff_header", "_extract_document",
                 "_extract_bundle_documents"],
    "qh7_mcp": ["mcp", "qh7_compress", "qh7_info", "qh7_query", "qh7_verify_integrity", "main", "_run", "HERE", "ROOT",
                "QH7"],
    "qh7_desktop": ["api_compress", "api_page", "api_schema", "api_query", "_key_ok", "_reader", "main", "CFG", "PAGE"],
}


@pytest.mark.parametrize("order", [list(MODULES), list(reversed(MODULES))])
def test_modules_load_together(order):
    code = "import importlib\n" + "".join(
        f"m = importlib.import_module({name!r})\n" + "".join(f"assert hasattr(m, {a!r}), {name!r}\n" for a in attrs)
        for name, attrs in ((n, MODULES[n]) for n in order))
    r = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_libcurl_is_loaded_by_the_first_request_only():
    # Loading every module leaves the HTTP library out; a request loads it and reports its failure.
    code = ("import importlib\n" + "".join(f"importlib.import_module({n!r})\n" for n in MODULES) +
            "maps = lambda: open('/proc/self/maps').read()\n"
            "assert 'libcurl' not in maps(), 'loaded at import'\n"
            "import qh7remote\n"
            "try:\n"
            "    qh7remote.RemoteQH7('http://127.0.0.1:9/x.qh7')\n"
            "except OSError as e:\n"
            "    assert 'connect' in str(e), e\n"
            "assert 'libcurl' in maps(), 'not loaded by a request'\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
