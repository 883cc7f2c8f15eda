"""The store's SQL answers with the text as written: UTF-8 compared and returned as text, quoted
cells unquoted (their rows kept), the last column of CRLF lines without its "\\r"."""
import pytest

qh7_cloud = pytest.importorskip("qh7_cloud")


def test_store_sql_reads_text_as_written(tmp_path):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    sv.store.put("c.csv", 'id,city,qty\r\n1,Malmö,10\r\n2,"Oslo, N",20\r\n3,"say ""hi""",30\r\n'.encode())
    assert sv.run_sql("SELECT * FROM c.csv LIMIT 1")["columns"] == ["id", "city", "qty"]
    assert sv.run_sql("SELECT qty FROM c.csv WHERE city = 'Malmö'")["rows"] == [["10"]]
    assert sv.run_sql("SELECT city FROM c.csv WHERE qty >= 20")["rows"] == [["Oslo, N"], ['say "hi"']]
    assert sv.run_sql("SELECT id FROM c.csv WHERE qty = 30")["rows"] == [["3"]]
