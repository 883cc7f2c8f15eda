/* Block reader of queryable columnar archives: a C interface over the queryable block core,
   built natively (libqh7_block.so) and for WebAssembly (qh7_block.wasm + qh7_block.js).
   Handles are small positive integers; 0 is never a handle. Every call answers bad handles
   and out-of-range groups or columns with a negative number (or 0 where a count is asked for),
   never a crash. Addresses are plain pointers (offsets into the module's memory on WebAssembly).
   One thread at a time: the handle table and each handle's block cache are not locked. */
#ifndef QH7_BLOCK_H
#define QH7_BLOCK_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the decode calls below zero. */
enum {
    QH7Q_EINVAL = -1,   /* bad handle, group, column or buffer */
    QH7Q_ENEED = -2,    /* the byte buffer is too small; the needed size is at the need address */
    QH7Q_EBLOCK = -3,   /* the block is damaged, cut, outside the archive or too large */
    QH7Q_EXZ = -4,      /* an xz block: not decoded by this reader */
    QH7Q_ECOUNT = -5,   /* the block holds more cells than the buffer has room for */
    QH7Q_ENOTINT = -6,  /* a cell that is not an integer within 64 signed bits */
    QH7Q_ENOMEM = -7,   /* memory ran out */
    QH7Q_EDAMAGED = -8  /* the block disagrees with what the archive records (row count, zone map) */
};

/* Opens a qcolumnar archive whose meta and index streams are zstd or stored; 0 for a file that
   is not such an archive (missing, not an archive, another codec, xz streams, damaged) or that
   exceeds the reader's limits (2^20 blocks, 2^26 rows in a group, counts beyond 32 bits). */
int32_t qh7q_open(const char* path);
/* Why the last qh7q_open gave 0: 1 when the file is not an archive this reader opens (not an
   archive, another codec, xz streams), 2 when it is a queryable table archive that is damaged. */
int32_t qh7q_open_error(void);
/* Releases a handle (unknown handles are ignored). */
void qh7q_close(int32_t h);
int32_t qh7q_ncols(int32_t h);
int32_t qh7q_nrowgroups(int32_t h);
/* Rows kept in row groups (lines outside the table are not counted). */
int32_t qh7q_total_rows(int32_t h);
/* 0 text, 1 integer, 2 decimal; negative for a bad handle or column. */
int32_t qh7q_coltype(int32_t h, int32_t col);
/* How a column compares in a filter, as every reader of the archive compares it: 1 integer, 2
   number (every cell but the empty ones a number as DuckDB's read_csv reads one), 0 text (a cell
   such as "007"); the stored type where the archive records no column traits. */
int32_t qh7q_compare_type(int32_t h, int32_t col);
int32_t qh7q_rows_in_group(int32_t h, int32_t g);
/* Cells of one block, read as delimited text reads (a quoted field without its quotes and with
   its doubled quotes made single; the last column without the "\r" of a CRLF line end):
   n cells give n + 1 offsets (cell i is bytes[offs[i], offs[i + 1]));
   returns n, or QH7Q_ENEED with the needed byte count at *need, or another negative result. */
int32_t qh7q_decode_text(int32_t h, int32_t g, int32_t c, uint32_t* offs, int32_t noffs, uint8_t* bytes,
                         int32_t cap, int32_t* need);
/* Cells of one block as 64-bit integers, one per row; returns the count or a negative result. */
int32_t qh7q_decode_int(int32_t h, int32_t g, int32_t c, int64_t* buf, int32_t rows);
/* 1 when the first row of the row groups is the header (column names, no row of the table), 0 when
   it is a row, or a negative result of reading a block: the rule of every reader that names
   columns, the first cell of a number column not of its type, or every column text. */
int32_t qh7q_header(int32_t h);
/* Rows kept as verbatim lines (records whose quoted cells hold line breaks): their count. Record i
   comes in line order after qh7q_record_before(h, i) rows of the row groups. */
int32_t qh7q_nrecords(int32_t h);
int32_t qh7q_record_before(int32_t h, int32_t i);
/* Cell c of record i, read as qh7q_decode_text reads a block's cells: its length in bytes, or
   QH7Q_ENEED with the length at *need when it does not fit in cap bytes, or QH7Q_EINVAL. */
int32_t qh7q_record_text(int32_t h, int32_t i, int32_t c, uint8_t* bytes, int32_t cap, int32_t* need);
/* The original bytes the archive restores to, every block decoded and checked on the way (its
   checksum, its group's row count, an integer column's zone map): 0 with a buffer of *len bytes
   at *out that the caller releases with free, or a negative result. */
int32_t qh7q_restore(int32_t h, uint8_t** out, uint32_t* len);
/* 1 with the archive's recorded SHA-256 of its original bytes (its integrity trailer) in the 32
   bytes at out; 0 when the archive has no trailer. */
int32_t qh7q_digest(int32_t h, uint8_t* out);
/* 1 with the block's integer zone map at *mn and *mx when the index holds one within 64 bits;
   0 otherwise. */
int32_t qh7q_zonemap_int(int32_t h, int32_t g, int32_t c, int64_t* mn, int64_t* mx);

/* Number filters, compared as every reader compares a cell with a bound: by exact decimal value,
   never through binary64. A bound is the UTF-8 text of a number in the cells' syntax (sign,
   digits with single underscores, a fraction, an exponent, inf, nan; white space around); a
   negative length leaves that side open. Both sides are inclusive; an integer column takes any
   number as a bound (">= 2.5" holds 3 and up). A cell that is no number of its column's type,
   and a NaN on either side, passes no filter. */
/* 1 when the text is a number as a bound is written, else 0. */
int32_t qh7q_is_number(const uint8_t* s, int32_t n);
/* 1 when a cell of column type `coltype` (1 integer, 2 decimal) lies within the bounds, 0 when it
   does not; QH7Q_EINVAL for a bound that is no number or another column type. */
int32_t qh7q_number_in(int32_t coltype, const uint8_t* cell, int32_t cn, const uint8_t* lo, int32_t lolen,
                       const uint8_t* hi, int32_t hilen);
/* 1 when the zone map of block (g, c) shows that none of its cells lies within the bounds (the
   block need not be read), 0 otherwise; QH7Q_EINVAL for a bad handle, block or bound. */
int32_t qh7q_zone_excludes(int32_t h, int32_t g, int32_t c, const uint8_t* lo, int32_t lolen, const uint8_t* hi,
                           int32_t hilen);
/* Marks the rows of group g whose cell of number column c lies within the bounds: keep[i] is 1 or
   0 for each of the group's rows (rows bytes at keep). Returns the group's row count, or a
   negative result (QH7Q_EINVAL also for a bound that is no number or a text column). */
int32_t qh7q_filter_number(int32_t h, int32_t g, int32_t c, const uint8_t* lo, int32_t lolen, const uint8_t* hi,
                           int32_t hilen, uint8_t* keep, int32_t rows);

#ifdef __cplusplus
}
#endif
#endif
