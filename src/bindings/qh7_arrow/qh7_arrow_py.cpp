// Bindings of qh7_arrow: a queryable archive as an Arrow table, pandas or Polars frame, record
// batches, Arrow IPC stream or Feather file, and the command that converts one archive.
//
// Everything starts from the module attribute `read_qh7` (qh7_duckdb's, taken at load), looked
// up at call time like `to_arrow`, so a caller can replace either. Output files are written to a
// temporary name beside the target and renamed into place once complete.
#include <nanobind/stl/string.h>
#include <unistd.h>
#include <string>
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "common/fileio.hpp"

namespace nb = nanobind;
using namespace qh7py;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter

using qh7py::ops::imp;
using qh7py::ops::str_of;
// g_module is set at the start of module init; each call re-reads the attribute, so whatever the
// module holds under that name at that moment is what runs.
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }

// The read options every function hands to to_arrow.
struct ReadOptions {
    // Each field is a Python object, None where the caller gave nothing; table_of passes all four
    // by keyword.
    nb::object columns, where, names, types;
};

// Goes through the module's to_arrow, whose with_stats defaults to false, so the result is the
// table alone.
nb::object table_of(nb::handle path, const ReadOptions& o) {
    return mod_attr("to_arrow")(path, nb::arg("columns") = o.columns, nb::arg("where") = o.where,
                                nb::arg("names") = o.names, nb::arg("types") = o.types);
}

nb::object to_arrow(nb::object path, nb::object columns, nb::object where, nb::object names, nb::object types,
                    bool with_stats) {
    // The options are passed positionally, in read_qh7's order; the result is indexed, item 0
    // being the table and item 1 what with_stats adds.
    nb::object res = mod_attr("read_qh7")(path, columns, where, names, types);
    // A new two-item tuple of the first two items, so any further items of the result are not
    // returned.
    if (with_stats) return nb::make_tuple(nb::object(res[0]), nb::object(res[1]));
    return res[0];
}

nb::object to_pandas(nb::object path, nb::object columns, nb::object where, nb::object names, nb::object types) {
    return table_of(path, {columns, where, names, types}).attr("to_pandas")();
}

nb::object to_polars(nb::object path, nb::object columns, nb::object where, nb::object names, nb::object types) {
    // polars is imported at each call, so the module loads without it and only this function needs
    // it.
    nb::object pl = imp("polars");
    return pl.attr("from_arrow")(table_of(path, {columns, where, names, types}));
}

int64_t file_size(nb::handle path) { return qh7::io::file_size(path_of(path)); }

// f(), then obj.close(); when f fails, obj is closed quietly and f's error goes on.
template <class F>
void then_close(nb::handle obj, F&& f) {
    try {
        f();
    } catch (...) {
        // A Python error from close is dropped here so that the rethrow below carries f's
        // exception, not close's.
        try {
            obj.attr("close")();
        } catch (nb::python_error&) {
        }
        throw;
    }
    // On success close runs outside the try, so an error from it reaches the caller.
    obj.attr("close")();
}

// Writes the table through `write(file object)` into a temporary beside out_path, then renames it
// over out_path: a failure leaves the previous file as it was and no partial one.
template <class F>
void write_replacing(nb::handle out_path, F&& write) {
    qh7::io::TempFile tf(path_of(out_path));
    // open() below takes ownership of the descriptor it is given and closes it along with the file
    // object, so it gets a duplicate and tf's own descriptor stays with tf.
    int fd = ::dup(tf.fd());
    if (fd < 0) raise_from(PyExc_OSError, "cannot duplicate the output descriptor");
    nb::object f = imp("builtins").attr("open")(fd, "wb");
    // The file object is closed, flushing its buffer, before commit, so the rename happens only
    // once every byte is written; if write or close throws, commit is never reached.
    then_close(f, [&] { write(f); });
    tf.commit();
}

int64_t write_ipc(nb::object path, nb::object out_path, nb::object columns, nb::object where, nb::object names,
                  nb::object types) {
    // The whole table is read before any temporary file exists, so a read error touches nothing on
    // disk.
    nb::object table = table_of(path, {columns, where, names, types});
    nb::object ipc = imp("pyarrow.ipc");
    write_replacing(out_path, [&](nb::handle f) {
        // The stream writer is closed inside the file's then_close, so its end-of-stream marker is
        // written before the file is closed and renamed.
        nb::object w = ipc.attr("new_stream")(f, table.attr("schema"));
        then_close(w, [&] { w.attr("write_table")(table); });
    });
    return file_size(out_path);
}

int64_t write_feather(nb::object path, nb::object out_path, nb::object columns, nb::object where, nb::object names,
                      nb::object types) {
    nb::object feather = imp("pyarrow.feather");
    nb::object table = table_of(path, {columns, where, names, types});
    write_replacing(out_path, [&](nb::handle f) { feather.attr("write_feather")(table, f); });
    return file_size(out_path);
}

// The record batches of one read, made at the first request.
class Qh7ArrowBatches {
public:
    // Only stores the arguments: the archive is read at the first next(), not here.
    Qh7ArrowBatches(nb::object path, nb::object max_chunksize, ReadOptions o)
        : path_(std::move(path)), max_(std::move(max_chunksize)), o_(std::move(o)) {}

    nb::object next() {
        // done_ stays set after the end, because it_ is dropped then, and an invalid it_ alone
        // would make the next call read the archive again.
        if (done_) throw nb::stop_iteration();
        if (!it_.is_valid()) {
            nb::object table = table_of(path_, o_);
            // All batches are made at once from the whole table; the list, and with it the table's
            // data, stays alive through it_ until the iteration ends.
            nb::object list = table.attr("to_batches")(nb::arg("max_chunksize") = max_);
            PyObject* it = PyObject_GetIter(list.ptr());
            if (!it) throw nb::python_error();
            it_ = nb::steal(it);
        }
        // A null from PyIter_Next is the end when no error is set; otherwise the error is raised.
        PyObject* b = PyIter_Next(it_.ptr());
        if (!b) {
            if (PyErr_Occurred()) throw nb::python_error();
            done_ = true;
            it_ = nb::object();
            throw nb::stop_iteration();
        }
        return nb::steal(b);
    }

private:
    nb::object path_, max_;
    ReadOptions o_;
    nb::object it_;
    bool done_ = false;
};

Qh7ArrowBatches* batches(nb::object path, nb::object max_chunksize, nb::object columns, nb::object where,
                         nb::object names, nb::object types) {
    return new Qh7ArrowBatches(std::move(path), std::move(max_chunksize), {columns, where, names, types});
}

int main_py(nb::object argv) {
    nb::object ap = imp("argparse");
    nb::object p = ap.attr("ArgumentParser")(
        nb::arg("prog") = "python -m qh7_arrow",
        nb::arg("description") = "Bridge an QH-7 queryable archive to the Arrow ecosystem.");
    p.attr("add_argument")("qh7", nb::arg("help") = "path of the queryable archive");
    p.attr("add_argument")("--to", nb::arg("choices") = nb::make_tuple("ipc", "feather", "pandas", "polars"),
                           nb::arg("default") = "pandas");
    p.attr("add_argument")("--out", nb::arg("default") = nb::none(), nb::arg("help") = "output file for ipc and feather");
    p.attr("add_argument")("--columns", nb::arg("nargs") = "*", nb::arg("default") = nb::none(),
                           nb::arg("help") = "column names (c0, c1, ...); none given: no columns");
    nb::object a = p.attr("parse_args")(argv);
    nb::object path = a.attr("qh7"), to = a.attr("to"), columns = a.attr("columns");
    std::string word = nb::cast<std::string>(to);
    if (word == "ipc" || word == "feather") {
        nb::object out = a.attr("out");
        // An empty --out counts as none: PyObject_IsTrue gives 0 for the empty string and -1 on
        // error.
        int t = out.is_none() ? 0 : PyObject_IsTrue(out.ptr());
        if (t < 0) throw nb::python_error();
        if (!t) {
            // The default output is the archive path plus a suffix: data.qh7 with --to ipc gives
            // data.qh7.arrow.
            PyObject* o = PyUnicode_Concat(path.ptr(), nb::str(word == "ipc" ? ".arrow" : ".feather").ptr());
            if (!o) throw nb::python_error();
            out = nb::steal(o);
        }
        qh7py::refuse_same_file("qh7_arrow", path, out);
        nb::object n = mod_attr(word == "ipc" ? "write_ipc" : "write_feather")(path, out, nb::arg("columns") = columns);
        print("wrote " + utf8_of(str_of(n)) + " bytes -> " + utf8_of(str_of(out)));
    } else if (word == "polars") {
        print(utf8_of(str_of(mod_attr("to_polars")(path, nb::arg("columns") = columns))));
    } else {
        print(utf8_of(str_of(mod_attr("to_pandas")(path, nb::arg("columns") = columns))));
    }
    return 0;
}

}  // namespace

QH7_MODULE(qh7_arrow, m) {
    // Set first, since every helper here reads module attributes through it.
    g_module = m.ptr();
    install(m);
    qh7py::put_own_directory_first(m);
    // Imported once at load: schema_of and read_qh7 below are copied from it then, so reassigning
    // them on qh7_duckdb later does not reach this module.
    nb::object duck = imp("qh7_duckdb");

    // The object is its own iterator, so it gives one pass only; a second loop over it gets
    // nothing.
    nb::class_<Qh7ArrowBatches>(m, "Qh7ArrowBatches")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &Qh7ArrowBatches::next);

    // the read options every function takes: each none unless given
    auto opt = [](const char* name) { return nb::arg(name).none() = nb::none(); };
    m.def("to_arrow", &to_arrow, nb::arg("path"), opt("columns"), opt("where"), opt("names"), opt("types"),
          nb::arg("with_stats") = false);
    m.def("to_pandas", &to_pandas, nb::arg("path"), nb::kw_only(), opt("columns"), opt("where"), opt("names"),
          opt("types"));
    m.def("to_polars", &to_polars, nb::arg("path"), nb::kw_only(), opt("columns"), opt("where"), opt("names"),
          opt("types"));
    m.def("write_ipc", &write_ipc, nb::arg("path"), nb::arg("out_path"), nb::kw_only(), opt("columns"),
          opt("where"), opt("names"), opt("types"));
    m.def("write_feather", &write_feather, nb::arg("path"), nb::arg("out_path"), nb::kw_only(), opt("columns"),
          opt("where"), opt("names"), opt("types"));
    // max_chunksize goes to pyarrow's to_batches as the most rows in one batch.
    m.def("batches", &batches, nb::arg("path"), nb::arg("max_chunksize") = 65536, nb::kw_only(), opt("columns"),
          opt("where"), opt("names"), opt("types"));
    m.attr("schema_of") = duck.attr("schema_of");
    m.attr("read_qh7") = duck.attr("read_qh7");
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "qh7_arrow");
    nb::list all;
    for (const char* n : {"to_arrow", "to_pandas", "to_polars", "write_ipc", "write_feather", "batches", "schema_of"})
        all.append(n);
    m.attr("__all__") = all;
}
