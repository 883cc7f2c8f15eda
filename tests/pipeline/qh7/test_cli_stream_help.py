import re

import qh7
from cli_helpers import run


def test_stream_help_names_every_streaming_domain(capsys):
    status, out, _ = run(capsys, "compress", "--help")
    assert status == 0
    text = " ".join(out.split())
    m = re.search(r"--stream chunked streaming \(bounded memory; ([^)]*)\)", text)
    assert m, text
    named = set(re.findall(r"[a-z0-9]+", m.group(1))) & set(qh7.CODEC_ID)
    assert named == set(qh7.STREAMABLE) | {"qcolumnar", "qjson"}
