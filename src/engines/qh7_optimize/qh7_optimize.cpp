#include "qh7_optimize.hpp"
#include <fftw3.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "engine_coding.hpp"

static_assert(std::endian::native == std::endian::little, "the container digests little-endian values");

namespace qh7::optimize {
using namespace qh7::engine;

namespace {

constexpr double EPS = 2.220446049250313e-16;  // 2^-52

[[noreturn]] void empty_index() { throw IndexError("index 0 is out of bounds for axis 0 with size 0"); }

// ---- least squares: blocked Householder QR of [X | y], then one-sided Jacobi SVD of R ----

// Min-norm least-squares weights for the lag matrix of order p (rows t = p .. n-1, column j
// holding x[t-1-j]), singular values at or below eps * max(rows, p) * largest counted as zero.
std::vector<double> lag_lstsq(const int64_t* x, size_t n, int p) {
    const size_t rows = n - size_t(p);
    const int w = p + 1;  // columns: p lags and the target
    const size_t B = 1024;
    std::vector<double> a((size_t(p) + B) * w, 0.0);
    for (size_t start = 0; start < rows; start += B) {
        size_t nb = std::min(B, rows - start);
        size_t m = size_t(p) + nb;
        for (size_t i = 0; i < nb; ++i) {
            size_t t = size_t(p) + start + i;
            double* row = &a[(size_t(p) + i) * w];
            for (int j = 0; j < p; ++j) row[j] = double(x[t - 1 - size_t(j)]);
            row[p] = double(x[t]);
        }
        for (int k = 0; k < p; ++k) {
            double norm2 = 0.0;
            for (size_t i = size_t(k); i < m; ++i) norm2 += a[i * w + k] * a[i * w + k];
            if (norm2 == 0.0) continue;
            double norm = std::sqrt(norm2);
            double x0 = a[size_t(k) * w + k];
            double alpha = x0 > 0 ? -norm : norm;
            // v = column - alpha e_k, stored in place; beta = v.v
            a[size_t(k) * w + k] = x0 - alpha;
            double beta = norm2 - x0 * x0 + (x0 - alpha) * (x0 - alpha);
            if (beta == 0.0) {
                a[size_t(k) * w + k] = alpha;
                continue;
            }
            for (int j = k + 1; j < w; ++j) {
                double dot = 0.0;
                for (size_t i = size_t(k); i < m; ++i) dot += a[i * w + k] * a[i * w + j];
                double f = 2.0 * dot / beta;
                for (size_t i = size_t(k); i < m; ++i) a[i * w + j] -= f * a[i * w + k];
            }
            a[size_t(k) * w + k] = alpha;
            for (size_t i = size_t(k) + 1; i < m; ++i) a[i * w + k] = 0.0;
        }
        // Rows below p now hold only what the fit cannot explain: cleared for the next block.
        std::fill(a.begin() + size_t(p) * w, a.end(), 0.0);
    }
    // R (p x p, upper) and z = Q^T y.
    std::vector<double> R(static_cast<size_t>(p) * p), z(static_cast<size_t>(p)), V(size_t(p) * p, 0.0);
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < p; ++j) R[size_t(i) * p + j] = a[size_t(i) * w + j];
        z[size_t(i)] = a[size_t(i) * w + p];
        V[size_t(i) * p + i] = 1.0;
    }
    // One-sided Jacobi on the columns of R: R V = U S.
    auto col_dot = [&](int c1, int c2) {
        double s = 0.0;
        for (int i = 0; i < p; ++i) s += R[size_t(i) * p + c1] * R[size_t(i) * p + c2];
        return s;
    };
    for (int sweep = 0; sweep < 80; ++sweep) {
        bool rotated = false;
        for (int i = 0; i < p - 1; ++i)
            for (int j = i + 1; j < p; ++j) {
                double al = col_dot(i, i), be = col_dot(j, j), ga = col_dot(i, j);
                if (ga == 0.0 || std::fabs(ga) <= EPS * std::sqrt(al * be)) continue;
                rotated = true;
                double zeta = (be - al) / (2.0 * ga);
                double t = (zeta >= 0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
                double c = 1.0 / std::sqrt(1.0 + t * t), s = c * t;
                for (int r = 0; r < p; ++r) {
                    double u = R[size_t(r) * p + i], v = R[size_t(r) * p + j];
                    R[size_t(r) * p + i] = c * u - s * v;
                    R[size_t(r) * p + j] = s * u + c * v;
                    u = V[size_t(r) * p + i], v = V[size_t(r) * p + j];
                    V[size_t(r) * p + i] = c * u - s * v;
                    V[size_t(r) * p + j] = s * u + c * v;
                }
            }
        if (!rotated) break;
    }
    std::vector<double> sig(static_cast<size_t>(p));
    double smax = 0.0;
    for (int i = 0; i < p; ++i) {
        sig[size_t(i)] = std::sqrt(col_dot(i, i));
        smax = std::max(smax, sig[size_t(i)]);
    }
    double cut = EPS * double(std::max<size_t>(rows, size_t(p))) * smax;
    std::vector<double> c(size_t(p), 0.0);
    for (int i = 0; i < p; ++i) {
        if (!(sig[size_t(i)] > cut)) continue;
        double uz = 0.0;
        for (int r = 0; r < p; ++r) uz += R[size_t(r) * p + i] * z[size_t(r)];
        double coef = uz / (sig[size_t(i)] * sig[size_t(i)]);
        for (int r = 0; r < p; ++r) c[size_t(r)] += coef * V[size_t(r) * p + i];
    }
    return c;
}

// Prediction from the k values before position t: s accumulates w_j * x[t-1-j] for j = 0.. in
// order, each product rounded before the sum (no fused multiply-add; -ffp-contract=off).
inline int64_t lpc_predict(const double* w, int k, const int64_t* before_t) {
    double s = 0.0;
    for (int j = 0; j < k; ++j) s = s + w[j] * double(before_t[-1 - j]);
    return sat_round(s);
}

// ---- sparse spectrum: own twiddles, direct inverse over the stored bins ----

// cos and sin of 2*pi*k/n for 0 <= k < n, reduced exactly on integers to an angle of at most
// pi/4 and evaluated by fixed polynomials: the same doubles on every machine.
void twiddle(uint64_t k, uint64_t n, double& c, double& s) {
    unsigned __int128 k4 = (unsigned __int128)k * 4;
    uint64_t q = uint64_t(k4 / n);
    uint64_t r = uint64_t(k4 - (unsigned __int128)q * n);  // angle within the quadrant: (pi/2) r/n
    bool swap = 2 * (unsigned __int128)r > n;
    if (swap) r = n - r;
    const double half_pi = 1.5707963267948966;
    double x = (double(r) / double(n)) * half_pi;  // 0 .. pi/4
    double x2 = x * x;
    double sn = x * (1.0 + x2 * (-1.0 / 6 + x2 * (1.0 / 120 + x2 * (-1.0 / 5040 + x2 * (1.0 / 362880 +
                 x2 * (-1.0 / 39916800 + x2 * (1.0 / 6227020800.0 + x2 * (-1.0 / 1307674368000.0))))))));
    double cs = 1.0 + x2 * (-0.5 + x2 * (1.0 / 24 + x2 * (-1.0 / 720 + x2 * (1.0 / 40320 + x2 * (-1.0 / 3628800 +
                 x2 * (1.0 / 479001600 + x2 * (-1.0 / 87178291200.0 + x2 * (1.0 / 20922789888000.0))))))));
    if (swap) std::swap(sn, cs);
    switch (q & 3) {
        case 0: c = cs, s = sn; break;
        case 1: c = -sn, s = cs; break;
        case 2: c = -cs, s = -sn; break;
        default: c = sn, s = -cs; break;
    }
}

// a[u] += 2 (re c - im s) with (c, s) the rotation (cb, sb) times (cu[u], su[u]); plain IEEE
// multiply-add (no fused operations), so every build computes the same doubles.
__attribute__((target_clones("avx2", "default"))) void rotate_accumulate(double* a, size_t len, double cb, double sb,
                                                                         const double* cu, const double* su, double re,
                                                                         double im) {
    for (size_t u = 0; u < len; ++u) {
        double c = cb * cu[u] - sb * su[u];
        double s = sb * cu[u] + cb * su[u];
        a[u] += 2.0 * (re * c - im * s);
    }
}

struct Bin {
    uint64_t j;
    int64_t re, im;
};

// Rounded inverse real transform of the bins (ascending, distinct, j <= n/2) at n points.
// Each bin's rotation at t = t0 + u is the product of two twiddles taken from exact indices,
// (j t0) mod n once per block and (j u) mod n once per bin, so the inner loop is plain
// multiply-add work with the same doubles on every machine.
// The work goes a chunk of samples at a time, so only one chunk of sums is held; every sample
// still takes the bins in the same order, with the same sub-blocks of L samples.
template <class F>
void fft_chunks(const std::vector<Bin>& bins, size_t n, F&& emit) {
    if (n == 0) return;
    const size_t L = std::min<size_t>(n, 1024);
    const size_t CH = L * 256;  // a multiple of L
    std::vector<double> acc(std::min(n, CH));
    std::vector<double> cu(L), su(L);
    for (size_t c0 = 0; c0 < n; c0 += CH) {
        const size_t len = std::min(CH, n - c0);
        std::fill(acc.begin(), acc.begin() + long(len), 0.0);
        for (const Bin& b : bins) {
            const double re = double(b.re), im = double(b.im);
            if (b.j == 0) {
                for (size_t t = 0; t < len; ++t) acc[t] += re;
                continue;
            }
            if (n % 2 == 0 && b.j == n / 2) {
                for (size_t t = 0; t < len; ++t) acc[t] += ((c0 + t) & 1) ? -re : re;
                continue;
            }
            for (size_t u = 0; u < L; ++u) twiddle(uint64_t((unsigned __int128)b.j * u % n), n, cu[u], su[u]);
            for (size_t t0 = c0; t0 < c0 + len; t0 += L) {
                double cb, sb;
                twiddle(uint64_t((unsigned __int128)b.j * t0 % n), n, cb, sb);
                rotate_accumulate(acc.data() + (t0 - c0), std::min(L, n - t0), cb, sb, cu.data(), su.data(), re, im);
            }
        }
        emit(c0, acc.data(), len);
    }
}

void fft_predict(const std::vector<Bin>& bins, size_t n, int64_t* pred) {
    const double dn = double(n);
    fft_chunks(bins, n, [&](size_t c0, const double* acc, size_t len) {
        for (size_t t = 0; t < len; ++t) pred[c0 + t] = sat_round(acc[t] / dn);
    });
}

// v[t] = prediction + v[t]: the residual in v becomes the values.
void fft_add(const std::vector<Bin>& bins, size_t n, int64_t* v) {
    const double dn = double(n);
    fft_chunks(bins, n, [&](size_t c0, const double* acc, size_t len) {
        for (size_t t = 0; t < len; ++t) v[c0 + t] = wadd(sat_round(acc[t] / dn), v[c0 + t]);
    });
}

std::mutex& fftw_planner_lock() {
    static std::mutex mu;
    return mu;
}

uint32_t le32(std::string_view s, size_t off) {
    uint32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

void put_le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

}  // namespace

// ---- delta and double delta ----

Col delta_pack(const int64_t* x, size_t n) {
    if (n == 0) empty_index();
    Col r(n);
    r[0] = x[0];
    for (size_t i = 1; i < n; ++i) r[i] = wsub(x[i], x[i - 1]);
    return r;
}

Col delta_unpack(const int64_t* r, size_t n) {
    Col x(n);
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) x[i] = int64_t(s += uint64_t(r[i]));
    return x;
}

Col ddelta_pack(const int64_t* x, size_t n) {
    Col d = delta_pack(x, n);
    return delta_pack(d.data(), n);
}

Col ddelta_unpack(const int64_t* r, size_t n) {
    Col x(n);
    uint64_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        s1 += uint64_t(r[i]);
        s2 += s1;
        x[i] = int64_t(s2);
    }
    return x;
}

// ---- linear predictor ----

Encoded arlpc_encode(const int64_t* x, size_t n, int p) {
    Encoded e;
    if (p >= 0 && n <= size_t(p) + 2) {
        e.residual.assign(x, x + n);
        return e;
    }
    if (p < 0) throw ValueError("negative dimensions are not allowed");
    std::vector<double> c = lag_lstsq(x, n, p);
    Col q(static_cast<size_t>(p));
    std::vector<double> w(static_cast<size_t>(p));
    for (int j = 0; j < p; ++j) {
        q[size_t(j)] = sat_round(c[size_t(j)] * 4096.0);
        w[size_t(j)] = double(q[size_t(j)]) / 4096.0;
    }
    if (p > 255) throw StructError("ubyte format requires 0 <= number <= 255");
    e.residual.resize(n);
    for (size_t t = 0; t < size_t(p); ++t) e.residual[t] = x[t];
    for (size_t t = size_t(p); t < n; ++t) e.residual[t] = wsub(x[t], lpc_predict(w.data(), p, x + t));
    e.params.push_back(char(uint8_t(p)));
    put_varints(q.data(), q.size(), e.params);
    return e;
}

Col arlpc_decode(std::string_view params, const int64_t* r, size_t rn, size_t n) {
    if (params.empty()) return Col(r, r + rn);
    size_t k = uint8_t(params[0]);
    Col q(k);
    get_svarints(params, 1, k, q.data());
    std::vector<double> w(k);
    for (size_t j = 0; j < k; ++j) w[j] = double(q[j]) / 4096.0;
    if (rn < n) throw IndexError("index " + std::to_string(rn) + " is out of bounds for axis 0 with size " + std::to_string(rn));
    Col out(n);
    for (size_t t = 0; t < n && t < k; ++t) out[t] = r[t];
    for (size_t t = k; t < n; ++t) out[t] = wadd(lpc_predict(w.data(), int(k), out.data() + t), r[t]);
    return out;
}

// ---- sparse spectrum ----

Encoded fft_encode(const int64_t* x, size_t n, int64_t k) {
    if (n == 0) throw ValueError("Invalid number of FFT data points (0) specified.");
    if (n > size_t(INT32_MAX)) throw ValueError("column too long for the spectral predictor");
    const size_t m = n / 2 + 1;
    double* in = fftw_alloc_real(n);
    fftw_complex* out = fftw_alloc_complex(m);
    if (!in || !out) {
        fftw_free(in), fftw_free(out);
        throw std::bad_alloc();
    }
    struct Free {
        double* in;
        fftw_complex* out;
        ~Free() { fftw_free(in), fftw_free(out); }
    } guard{in, out};
    fftw_plan plan;
    {
        std::lock_guard<std::mutex> g(fftw_planner_lock());
        plan = fftw_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE);
    }
    if (!plan) throw RuntimeError("FFT planning failed");
    for (size_t t = 0; t < n; ++t) in[t] = double(x[t]);
    fftw_execute(plan);
    {
        std::lock_guard<std::mutex> g(fftw_planner_lock());
        fftw_destroy_plan(plan);
    }
    size_t K = k < 0 ? 0 : size_t(std::min<uint64_t>(uint64_t(k), m));
    if (K > MAX_SPECTRUM_BINS)
        throw ValueError("fft_sparse keeps at most " + std::to_string(MAX_SPECTRUM_BINS) + " spectrum bins");
    std::vector<uint32_t> idx(m);
    std::vector<double> mag(m);
    for (size_t j = 0; j < m; ++j) idx[j] = uint32_t(j), mag[j] = out[j][0] * out[j][0] + out[j][1] * out[j][1];  // squared modulus: same order
    auto larger = [&](uint32_t a, uint32_t b) { return mag[a] > mag[b] || (mag[a] == mag[b] && a < b); };
    if (K < m) std::nth_element(idx.begin(), idx.begin() + long(K), idx.end(), larger);
    idx.resize(K);
    std::sort(idx.begin(), idx.end());
    std::vector<Bin> bins;
    Col ji(K), re(K), im(K);
    for (size_t i = 0; i < K; ++i) {
        uint32_t j = idx[i];
        ji[i] = j, re[i] = sat_round(out[j][0]), im[i] = sat_round(out[j][1]);
        if (j <= n / 2) bins.push_back({j, re[i], im[i]});
    }
    Encoded e;
    e.residual.resize(n);
    fft_predict(bins, n, e.residual.data());
    for (size_t t = 0; t < n; ++t) e.residual[t] = wsub(x[t], e.residual[t]);
    if (m > UINT32_MAX) throw StructError("'I' format requires 0 <= number <= 4294967295");
    put_le(e.params, m, 4);
    put_le(e.params, K, 4);
    put_varints(ji.data(), K, e.params);
    put_varints(re.data(), K, e.params);
    put_varints(im.data(), K, e.params);
    return e;
}

namespace {
// The bins that reach the n-point inverse, from the parameters.
std::vector<Bin> fft_bins(std::string_view params, size_t rn, size_t n) {
    if (params.size() < 8)
        throw StructError("unpack_from requires a buffer of at least 8 bytes for unpacking 8 bytes at offset 0 (actual buffer size is " +
                          std::to_string(params.size()) + ")");
    uint64_t m = le32(params, 0), K = le32(params, 4);
    Col ji(K <= params.size() ? K : 0), re, im;
    size_t pos = get_svarints(params, 8, K, ji.data());
    re.resize(K), im.resize(K);
    pos = get_svarints(params, pos, K, re.data());
    get_svarints(params, pos, K, im.data());
    // Y[index] = re + i im, a later entry for the same index replacing an earlier one; only bins
    // up to n/2 reach the n-point inverse.
    std::vector<std::pair<uint64_t, size_t>> order;
    order.reserve(K);
    for (size_t i = 0; i < K; ++i) {
        int64_t j = ji[i];
        int64_t jj = j < 0 ? j + int64_t(m) : j;  // negative positions count from the end, as list indexing does
        if (jj < 0 || uint64_t(jj) >= m)
            throw IndexError("index " + std::to_string(j) + " is out of bounds for axis 0 with size " + std::to_string(m));
        order.push_back({uint64_t(jj), i});
    }
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<Bin> bins;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;  // the last write wins
        if (order[i].first > n / 2) continue;
        size_t s = order[i].second;
        bins.push_back({order[i].first, re[s], im[s]});
    }
    if (bins.size() > MAX_SPECTRUM_BINS)
        throw ValueError("fft_sparse: more than " + std::to_string(MAX_SPECTRUM_BINS) + " spectrum bins");
    if (rn != n)
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(n) + ",) (" +
                         std::to_string(rn) + ",)");
    return bins;
}
}  // namespace

Col fft_decode(std::string_view params, const int64_t* r, size_t rn, size_t n) {
    std::vector<Bin> bins = fft_bins(params, rn, n);
    Col out(r, r + n);
    fft_add(bins, n, out.data());
    return out;
}

// ---- method table ----

Encoded encode_method(int id, const int64_t* x, size_t n) {
    switch (id) {
        case 0: return Encoded{{}, Col(x, x + n)};
        case 1: return Encoded{{}, delta_pack(x, n)};
        case 2: return Encoded{{}, ddelta_pack(x, n)};
        case 3: return arlpc_encode(x, n, DEFAULT_ORDER);
        case 4: return fft_encode(x, n, DEFAULT_BINS);
    }
    throw KeyError(std::to_string(id));
}

Col decode_method(int id, std::string_view params, const int64_t* r, size_t rn, size_t n) {
    switch (id) {
        case 0: return Col(r, r + rn);
        case 1: return delta_unpack(r, rn);
        case 2: return ddelta_unpack(r, rn);
        case 3: return arlpc_decode(params, r, rn, n);
        case 4: return fft_decode(params, r, rn, n);
    }
    throw KeyError(std::to_string(id));
}

void decode_method_in_place(int id, std::string_view params, int64_t* v, size_t n) {
    switch (id) {
        case 0: return;
        case 1: {
            uint64_t acc = 0;
            for (size_t i = 0; i < n; ++i) v[i] = int64_t(acc += uint64_t(v[i]));
            return;
        }
        case 2: {
            uint64_t s1 = 0, s2 = 0;
            for (size_t i = 0; i < n; ++i) {
                s1 += uint64_t(v[i]);
                v[i] = int64_t(s2 += s1);
            }
            return;
        }
        case 3: {
            if (params.empty()) return;
            size_t k = uint8_t(params[0]);
            Col q(k);
            get_svarints(params, 1, k, q.data());
            std::vector<double> w(k);
            for (size_t j = 0; j < k; ++j) w[j] = double(q[j]) / 4096.0;
            // each value is predicted from the k values before it, already restored in place
            for (size_t t = k; t < n; ++t) v[t] = wadd(lpc_predict(w.data(), int(k), v + t), v[t]);
            return;
        }
        case 4: return fft_add(fft_bins(params, n, n), n, v);
    }
    throw KeyError(std::to_string(id));
}

// ---- search ----

std::optional<Candidate> try_all(const int64_t* x, size_t n, uint64_t max_stream, unsigned workers) {
    struct Method {
        bool ok = false;
        std::string params, raw;
    };
    Method ms[5];
    parallel_for(5, workers, [&](size_t i) {
        try {
            Encoded e = encode_method(int(i), x, n);
            std::string raw = varints(e.residual.data(), e.residual.size());
            if (raw.size() > max_stream) return;  // never write what the reader refuses
            ms[i].params = std::move(e.params);
            ms[i].raw = std::move(raw);
            ms[i].ok = true;
        } catch (const std::exception&) {
            // A method that cannot code the column is left out of the search.
        }
    });
    // Slowest back-ends first, so the pool stays busy; each result has its own slot.
    static constexpr int SCHEDULE[5] = {B_XZ, B_BROTLI, B_BZ2, B_ZSTD, B_ZLIB};
    std::string payload[5][5];
    parallel_for(25, workers, [&](size_t t) {
        int b = SCHEDULE[t / 5], mi = int(t % 5);
        if (ms[mi].ok) payload[mi][b] = backend_compress(b, ms[mi].raw, true);
    });
    std::optional<Candidate> best;
    for (int mi = 0; mi < 5; ++mi) {
        if (!ms[mi].ok) continue;
        for (int b : AVAIL) {
            uint64_t total = ms[mi].params.size() + payload[mi][b].size();
            if (!best || total < best->total) {
                best = Candidate{total, mi, b, ms[mi].params, payload[mi][b]};
            }
        }
    }
    return best;
}

// ---- bounded mode ----

Quantised quantise(const int64_t* x, size_t n, double bound_frac) {
    if (n == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    int64_t lo = x[0], hi = x[0];
    for (size_t i = 1; i < n; ++i) lo = std::min(lo, x[i]), hi = std::max(hi, x[i]);
    double range = double(uint64_t(hi) - uint64_t(lo));
    double step_d = 2.0 * bound_frac * std::max(range, 1.0);
    if (std::isinf(step_d)) throw OverflowError("cannot convert float infinity to integer");
    if (std::isnan(step_d)) throw ValueError("cannot convert float NaN to integer");
    int64_t step = step_d >= 9223372036854775807.0 ? INT64_MAX : std::max<int64_t>(1, int64_t(step_d));
    Quantised out{step, Col(n), Col(n)};
    const uint64_t half = uint64_t(step) / 2;
    for (size_t i = 0; i < n; ++i) {
        int64_t v = x[i];
        int64_t q = v / step, rem = v % step;
        uint64_t arem = rem < 0 ? uint64_t(0) - uint64_t(rem) : uint64_t(rem);
        int64_t dir = v < 0 ? -1 : 1;
        if (2 * (unsigned __int128)arem > uint64_t(step) || (2 * (unsigned __int128)arem == uint64_t(step) && (q & 1)))
            q += dir;
        int64_t val;
        if (__builtin_mul_overflow(q, step, &val)) {
            q -= dir;  // the nearest multiple that int64 can hold
            val = q * step;
        }
        __int128 err = (__int128)v - val;
        if (err < 0) err = -err;
        if (err > (__int128)half)
            throw ValueError("bounded mode cannot hold value " + std::to_string(v) + " within max_abs_error " +
                             std::to_string(half) + " (step " + std::to_string(step) + ")");
        out.q[i] = q;
        out.values[i] = val;
    }
    return out;
}

// ---- container ----

std::string pack(int mode, int method, int backend, std::string_view params, std::string_view payload, uint64_t n,
                 int64_t step, const int64_t* hashed, size_t hn) {
    if (params.size() > UINT32_MAX || payload.size() > UINT32_MAX)
        throw StructError("'I' format requires 0 <= number <= 4294967295");
    std::string out;
    out.reserve(64 + params.size() + payload.size());
    out.append(MAGIC, 4);
    out.push_back(char(VERSION));
    out.push_back(char(uint8_t(mode)));
    out.push_back(char(uint8_t(method)));
    out.push_back(char(uint8_t(backend)));
    put_le(out, n, 8);
    put_le(out, uint64_t(step), 8);
    put_le(out, params.size(), 4);
    out.append(params);
    put_le(out, payload.size(), 4);
    out.append(payload);
    out.append(sha256_bytes(std::string_view(reinterpret_cast<const char*>(hashed), hn * 8)));
    return out;
}

std::string compress_column(const int64_t* x, size_t n, double bound_frac, uint64_t max_stream, unsigned workers) {
    std::optional<Quantised> qz;
    if (bound_frac > 0) qz = quantise(x, n, bound_frac);
    const int64_t* col = qz ? qz->q.data() : x;
    std::optional<Candidate> best = try_all(col, n, max_stream, workers);
    // The identity method's candidate is the plain baseline (empty params, the column's own
    // varints under the best back-end), so the search result is never larger than it.
    if (!best) throw ValueError("qh7_optimize: the column's varint stream exceeds _MAX_STREAM");
    int64_t step = qz ? qz->step : 0;
    return pack(qz ? 1 : 0, best->method, best->backend, best->params, best->payload, n, step,
                qz ? qz->values.data() : x, n);
}

int64_t Info::max_abs_error() const {
    if (step == 0) return 0;
    return step >= 0 ? step / 2 : -((-(step + 1)) / 2) - 1;  // floor division
}

void decompress_column_into(std::string_view blob, bool check_magic, uint64_t max_stream, uint64_t max_out, Info& info,
                            const std::function<int64_t*(size_t)>& alloc) {
    if (check_magic && (blob.size() < 4 || blob.substr(0, 4) != std::string_view(MAGIC, 4)))
        throw AssertionError("not an QH7O container");
    auto need = [&](size_t off, size_t len) {
        if (blob.size() < off + len)
            throw StructError("unpack_from requires a buffer of at least " + std::to_string(off + len) +
                              " bytes for unpacking " + std::to_string(len) + " bytes at offset " + std::to_string(off) +
                              " (actual buffer size is " + std::to_string(blob.size()) + ")");
    };
    need(4, 20);
    uint8_t mode = uint8_t(blob[5]), method = uint8_t(blob[6]), backend = uint8_t(blob[7]);
    uint64_t n;
    int64_t step;
    std::memcpy(&n, blob.data() + 8, 8);
    std::memcpy(&step, blob.data() + 16, 8);
    need(24, 4);
    size_t P = le32(blob, 24);
    std::string_view params = blob.substr(28, P);
    need(28 + P, 4);
    size_t C = le32(blob, 28 + P);
    std::string_view payload = blob.substr(32 + P, C);
    std::string_view digest = blob.size() > 32 + P + C ? blob.substr(32 + P + C, 32) : std::string_view();
    if (!backend_known(backend)) throw KeyError(std::to_string(backend));
    std::string raw = backend_decompress(backend, payload, true, max_stream, "qh7_optimize");
    // n values take at least n bytes of varints and 8 n bytes once restored.
    if (n > raw.size()) throw IndexError("index out of range");
    // The peak is the restored values and the varints they are read from, both counted.
    DecodeGuard guard("qh7_optimize", max_out);
    guard.add(n, 8);
    guard.add(raw.size());
    int64_t* values = alloc(size_t(n));
    get_svarints(raw, 0, n, values);
    std::string().swap(raw);
    if (method > 4) throw KeyError(std::to_string(method));
    decode_method_in_place(method, params, values, size_t(n));
    if (step != 0)
        for (size_t i = 0; i < n; ++i) values[i] = wmul(values[i], step);
    std::string got = sha256_bytes(std::string_view(reinterpret_cast<const char*>(values), size_t(n) * 8));
    if (got != digest) throw ValueError("integrity check failed (QH7O trailer mismatch)");
    info = Info{mode != 0, method, backend, step};
}

Col decompress_column(std::string_view blob, bool check_magic, uint64_t max_stream, uint64_t max_out, Info& info) {
    Col values;
    decompress_column_into(blob, check_magic, max_stream, max_out, info, [&](size_t n) {
        values.resize(n);
        return values.data();
    });
    return values;
}

Certificate certificate(std::string_view blob, const Info& info) {
    Certificate c;
    c.mode = info.bounded ? "bounded" : "lossless";
    c.max_abs_error = info.max_abs_error();
    c.container_sha256 = sha256_hex(blob);
    c.certificate_sha256 = sha256_hex(c.mode + "|" + std::to_string(c.max_abs_error) + "|" + c.container_sha256);
    return c;
}

}  // namespace qh7::optimize
