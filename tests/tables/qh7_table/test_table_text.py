"""A table's extract writes the header once and every cell as stored, UTF-8 and quotes included."""
import qh7

from tables_fixtures import table_with


def test_extract_writes_the_header_once_and_text_as_stored(tmp_path):
    batches = ["id,city\n1,Malmö\n2,\"São Paulo, SP\"\n".encode(), "id,city\n3,Zürich\n".encode()]
    t = table_with(tmp_path, batches)
    out = tmp_path / "x.qh7"
    t.extract(str(out))
    qh7.decompress(str(out), str(tmp_path / "x.csv"))
    assert (tmp_path / "x.csv").read_text(encoding="utf-8") == 'id,city\n1,Malmö\n2,"São Paulo, SP"\n3,Zürich\n'
    rows, _ = t.scan(where={"id": (2, 3)}, select=["city"])
    assert rows == [("São Paulo, SP",), ("Zürich",)]
