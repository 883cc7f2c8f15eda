# The four tools as the MCP kit sees them: it reads each function's name, parameters and
# documentation text. Every body is one call into the module's core.
import functools
import inspect

from anyio import to_thread
from mcp.server.fastmcp import FastMCP
from mcp.types import CallToolResult, TextContent

import qh7_mcp as _core

mcp = FastMCP("qh7")


def _tool(fn):
    """Registers FN with the kit's tool decorator. The compiler strips the indentation of a
    docstring's later lines; the description keeps them four blanks in, as written here.
    The kit runs each call of FN in a worker thread of its own, so a short call is answered
    while a long one (a compress of a large file) still runs; FN itself stays as it is.
    An answer of a command that failed, or of a call refused before it ran, goes to the client
    as an error result with the same text."""
    fn.__doc__ = inspect.cleandoc(fn.__doc__).replace("\n", "\n    ")

    @functools.wraps(fn)
    async def in_thread(*args, **kwargs):
        answer = await to_thread.run_sync(functools.partial(fn, *args, **kwargs))
        text = str(answer)
        if getattr(answer, "failed", False):
            return CallToolResult(content=[TextContent(type="text", text=text)], structuredContent={"result": text},
                                  isError=True)
        return text
    mcp.tool()(in_thread)
    return fn


@_tool
def qh7_compress(input_path: str, output_path: str = "", domain: str = "auto", queryable: bool = False) -> str:
    """Compress a file to QH-7 (verified lossless). `domain`: auto | columnar | json | log | ssh |
    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in place,
    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the lossless check."""
    return _core._compress(input_path, output_path, domain, queryable)


@_tool
def qh7_info(qh7_path: str) -> str:
    """Inspect an QH-7 archive: format, codec, whether it's queryable, schema (rows/columns/types/
    row-groups), and integrity-trailer status. Use this before querying."""
    return _core._info(qh7_path)


@_tool
def qh7_query(qh7_path: str, sql: str) -> str:
    """Run a SQL-ish query over a queryable (qcolumnar) QH-7 archive, reading only the blocks the
    query touches (zone-map pushdown). Example sql:
      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000
    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows."""
    return _core._query(qh7_path, sql)


@_tool
def qh7_verify_integrity(qh7_path: str) -> str:
    """Verify an QH-7 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,
    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered."""
    return _core._verify(qh7_path)
