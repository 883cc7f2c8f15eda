// The command line's doors to other modules: see qh7_cli_export.hpp.
#include "qh7_cli_export.hpp"
#include "common/paths.hpp"
#include "common/textfmt.hpp"
#include "format/damage_words.hpp"
#include "format/qh7_format.hpp"
#include "qh7_cli_tools.hpp"
#include "query/qpred/qpred.hpp"

namespace qh7::cli {

namespace {

// Runs a door's work: a file that holds no queryable table gets the line `info` gives a file
// that is no archive at all, else what the doors say of it (status 3).
template <class F>
void not_queryable_said(const ExportSteps& s, F&& f) {
    try {
        f();
    } catch (const Exit&) {
        throw;
    } catch (...) {
        if (!s.failure().not_queryable) throw;
        std::string line = s.no_archive_line();
        if (!line.empty()) throw Exit{line, 2};
        throw Exit{"qh7: error: " + s.not_queryable_line(), 3};
    }
}

const std::string DAMAGED = "damaged archive: ";

}  // namespace

std::string not_searchable(const std::string& path, const std::optional<std::string>& head, bool bundle) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (head && (head->empty() || head->starts_with(format::MAGIC_STREAM))) return name + qh7damage::no_table(*head);
    if (bundle)
        return name + " is a bundle of files. To search the PDFs/Word docs inside it, export a quarrendel-database "
                      "(.html) from it (Quarrendel DB tab / 'qh7 page'). To get the original files back, use 'decompress'.";
    return name + " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a "
                  "queryable (qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to "
                  "restore the originals, or export a quarrendel-database to full-text search documents.";
}

std::string arrow_output(const std::string& input, const std::string& format) {
    return input + (format == "ipc" ? ".arrow" : ".feather");
}

std::string page_output(const std::string& input) { return paths::without_extension(input) + ".quarrendel.html"; }

void query_command(const std::optional<std::string>& region, const std::optional<std::string>& extract,
                   const ExportSteps& s) {
    not_queryable_said(s, [&] {
        if (region && !region->empty()) {
            if (!extract || extract->empty()) throw Exit{"error: --region requires --extract OUT.qh7", 2};
            const std::string n = s.extract_region();
            s.print("extracted " + n + " variants in " + *region + " -> " + *extract + "  (a new verified sub-cohort .qh7)");
            return;
        }
        s.query();
    });
}

int sql_command(const std::string& query, const std::optional<std::string>& extract, const ExportSteps& s) {
    int status = 0;
    not_queryable_said(s, [&] {
        if (!extract || extract->empty()) {
            status = s.sql_main();
            return;
        }
        SqlRows r;
        try {
            s.run_sql();
        } catch (...) {
            // a mistake in the query is one line and status 2
            const Failure e = s.failure();
            if (!e.value_error && !e.key_error) throw;
            if (e.archive_error && e.arg.starts_with(DAMAGED)) throw Exit{"qh7: error: " + e.arg, 2};
            throw Exit{(qpred::is_number_mistake(e.arg) ? "qh7: error: " : "error: ") + e.arg, 2};
        }
        r = s.sql_rows();
        s.extract_rows(sql_header(query, r.names, r.width));
        s.print("extracted " + fmt::grouped_u(r.rows) + " matching rows -> " + *extract +
                "  (a new verified, queryable .qh7)");
    });
    return status;
}

void arrow_command(const std::string& input_repr, const std::string& output, const std::string& format,
                   const ExportSteps& s) {
    s.refuse_same_file(output);
    std::string n;
    try {
        // records without a field have no column to export: said as the query doors say it
        std::optional<bool> fieldless;
        try {
            fieldless = s.fieldless();
        } catch (...) {
            // a file that cannot be read, or holds no table, is the export's to report
            const Failure e = s.failure();
            if (!e.os_error && !e.not_queryable) throw;
        }
        if (fieldless && *fieldless) throw Exit{"qh7: error: " + input_repr + qh7damage::NO_FIELDS, 2};
        n = s.write_arrow();
    } catch (const Exit&) {
        throw;
    } catch (...) {
        const Failure e = s.failure();
        if (e.key_error) throw;
        // no queryable table: the reader's sentence, with the program's name and no class name
        if (e.not_queryable) throw Exit{"qh7: error: " + e.message, 1};
        if (e.damage.empty()) throw;
        throw Exit{"qh7: error: " + e.damage, 2};
    }
    s.print("wrote " + n + " bytes -> " + output + "  (" + format + ")");
}

void page_command(const std::string& input, const std::string& output, const ExportSteps& s) {
    const bool archive = input.ends_with(".qh7");
    if (archive && !s.queryable()) {
        if (!s.bundle()) throw Exit{"qh7: error: " + s.not_queryable_line(), 3};
    } else if (archive) {
        // an archive goes into the page as it is: one the page cannot open, or that fails its
        // integrity check, is refused here rather than written as a page that cannot answer
        try {
            s.check_archive();
        } catch (...) {
            const Failure e = s.failure();
            if (!e.archive_error) throw;
            if (e.message.starts_with(DAMAGED)) throw Exit{"qh7: error: " + e.message, 2};
            throw Exit{"error: " + e.message, 1};
        }
    }
    s.refuse_same_file(output);
    PageInfo info;
    try {
        info = s.build_page();
    } catch (...) {
        const Failure e = s.failure();
        if (e.not_queryable) throw Exit{"qh7: error: " + s.not_queryable_line(), 3};
        if (e.runtime_error) throw Exit{"error: " + e.message, 3};
        throw;
    }
    s.print("quarrendel-database HTML written: " + output + " (" + info.html_bytes + " B self-contained; " +
            (info.columns ? std::to_string(info.columns) : std::string("?")) + " named cols)");
}

}  // namespace qh7::cli
