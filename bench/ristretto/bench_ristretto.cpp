// Ristretto255 and the key exchange beside libsodium, measured in the same run.
// Prints a table, then the goal line: the vector path's variable-base multiplication takes
// at most libsodium's time. Exits 0 whatever the result.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tq-core/pake/pake.hpp"
#include "tq-core/pake/ristretto.hpp"

namespace {

using namespace tq::core;
using ristretto::Encoding;
using ristretto::ExtendedPoint;
using ristretto::Scalar;

volatile uint8_t g_sink;

// Keeps a result alive so the optimiser cannot drop the work.
void sink(int v) { g_sink = static_cast<uint8_t>(g_sink + v); }

// Best of several rounds, in microseconds per call.
double measure(const std::function<void()>& op, int calls) {
  // Interference adds time, so the fastest of seven rounds is kept. The division gives the time of
  // one call: 2000 calls in 100 ms are 50 us.
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) op();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
  }
  return best;
}

struct Row {
  std::string name;
  double ours_us;
  double anchor_us;  // negative when there is no anchor
  std::string anchor_name;
};

// Both halves of the exchange in libsodium calls, the anchor for our_exchange(). The viewer sends
// X = xB + wM and the host Y = yB + wN, with w derived from the password. Taking wM and wN off
// again leaves both sides with the same key, y(xB) = x(yB). The results are not compared; the work
// is what counts.
void sodium_exchange(const Scalar& x, const Scalar& y) {
  // Hashes a label to 64 bytes and maps them onto the group. M and N are made anew in the stage
  // that needs them, so one exchange times four of these.
  auto from_label = [](const char* label, uint8_t* out) {
    uint8_t h[64];
    crypto_hash_sha512(h, reinterpret_cast<const uint8_t*>(label), std::strlen(label));
    crypto_core_ristretto255_from_hash(out, h);
  };
  int rc = 0;
  uint8_t m[32], n[32], w[32], h[64], a[32], b[32], X[32], Y[32], wm[32], wn[32], d[32], k1[32],
      k2[32];
  const char pw[] = "quorvane-pake-v1/pwpin\0ab3k9m";
  // The length comes from sizeof less the terminator because the text has a zero byte inside,
  // where strlen would stop.
  crypto_hash_sha512(h, reinterpret_cast<const uint8_t*>(pw), sizeof(pw) - 1);
  crypto_core_ristretto255_scalar_reduce(w, h);
  // viewer start
  from_label("quorvane-pake-v1/M", m);
  crypto_scalarmult_ristretto255_base(a, x.data());
  rc += crypto_scalarmult_ristretto255(b, w, m);
  crypto_core_ristretto255_add(X, a, b);
  // host respond
  from_label("quorvane-pake-v1/N", n);
  from_label("quorvane-pake-v1/M", m);
  crypto_scalarmult_ristretto255_base(a, y.data());
  rc += crypto_scalarmult_ristretto255(wn, w, n);
  crypto_core_ristretto255_add(Y, a, wn);
  rc += crypto_scalarmult_ristretto255(wm, w, m);
  crypto_core_ristretto255_sub(d, X, wm);
  rc += crypto_scalarmult_ristretto255(k1, y.data(), d);
  uint8_t th[32], mac1[32], mac2[32];
  crypto_hash_sha256(th, k1, 32);
  crypto_auth_hmacsha256(mac1, reinterpret_cast<const uint8_t*>("host-confirm"), 12, th);
  // viewer finish
  from_label("quorvane-pake-v1/N", n);
  rc += crypto_scalarmult_ristretto255(wn, w, n);
  crypto_core_ristretto255_sub(d, Y, wn);
  rc += crypto_scalarmult_ristretto255(k2, x.data(), d);
  crypto_hash_sha256(th, k2, 32);
  // Recomputes the host's tag from the viewer's key. k2 equals k1, so mac2 has the same bytes as
  // mac1 until the next line reuses mac1 for the viewer's tag.
  crypto_auth_hmacsha256(mac2, reinterpret_cast<const uint8_t*>("host-confirm"), 12, th);
  crypto_auth_hmacsha256(mac1, reinterpret_cast<const uint8_t*>("viewer-confirm"), 14, th);
  sink(rc + mac1[0] + mac2[0]);
}

void our_exchange(const Scalar& x, const Scalar& y) {
  using namespace tq::core::pake;
  // The run depends on both sides agreeing: the same kind and device id, the same "AA" and "BB",
  // and PINs that differ only in case. The fixed x and y make each call repeat the same work.
  const PakeViewerState v = pake_viewer_start_with(AuthKind::kPin, "AB3K9M", "123456789", x);
  const auto reply =
      pake_host_respond_with(AuthKind::kPin, "ab3k9m", v.x_point, "123456789", "AA", "BB", y);
  const auto confirm = pake_viewer_finish(v, reply->y_point, reply->mac, "AA", "BB");
  sink(pake_host_check(reply->state, *confirm));
}

}  // namespace

int main() {
  // Has to come before the other libsodium calls. A negative value means failure; 1 means it was
  // already initialised, which is fine.
  if (sodium_init() < 0) return 1;
  Scalar s, x, y;
  crypto_core_ristretto255_scalar_random(s.data());
  crypto_core_ristretto255_scalar_random(x.data());
  crypto_core_ristretto255_scalar_random(y.data());
  Encoding p_enc;
  crypto_core_ristretto255_random(p_enc.data());
  // libsodium's random point comes as a valid encoding, so the decode yields a point to
  // dereference.
  const ExtendedPoint p = *ristretto::ristretto_decompress(p_enc);
  const bool vector = ristretto::detail::vector_path_available();
  (void)ristretto::basepoint_mul(s);  // builds the generator table

  std::vector<Row> rows;
  uint8_t out[32];
  const double sodium_mul =
      measure([&] { sink(crypto_scalarmult_ristretto255(out, s.data(), p_enc.data())); }, 2000);
  const double sodium_base =
      measure([&] { sink(crypto_scalarmult_ristretto255_base(out, s.data())); }, 4000);
  const double sodium_valid =
      measure([&] { sink(crypto_core_ristretto255_is_valid_point(p_enc.data())); }, 20000);
  // Decodes two points, adds them and encodes the sum; the encode row takes two decodes off this
  // time.
  const double sodium_add =
      measure([&] { sink(crypto_core_ristretto255_add(out, p_enc.data(), p_enc.data())); }, 20000);

  // libsodium decodes the point inside its multiplication; ours gets it decoded, so the
  // decode is added to our side.
  const double our_decode =
      measure([&] { sink(ristretto::ristretto_decompress(p_enc).has_value()); }, 20000);
  const double our_encode = measure([&] { sink(ristretto::ristretto_compress(p)[0]); }, 20000);
  // Times one multiplication with its encoding and adds the decode measured above: 40 us plus 5 us
  // is set against sodium_mul as 45. The total is also returned, for the goal line.
  auto mul_row = [&](const char* name, ExtendedPoint (*mul)(const ExtendedPoint&, const Scalar&)) {
    const double t = measure([&] { sink(ristretto::ristretto_compress(mul(p, s))[0]); }, 2000);
    rows.push_back({name, t + our_decode, sodium_mul, "crypto_scalarmult_ristretto255"});
    return t + our_decode;
  };
  mul_row("scalar_mul serial (decode+mul+encode)", ristretto::detail::scalar_mul_serial);
  // Stays negative without the vector path, which the goal line below tests for.
  double vector_us = -1;
  if (vector)
    vector_us =
        mul_row("scalar_mul vector (decode+mul+encode)", ristretto::detail::scalar_mul_vector);
  // No decode is added here, since both sides start from a scalar. The generator table was built
  // earlier, so its cost is left out.
  rows.push_back(
      {"basepoint_mul (mul+encode)",
       measure([&] { sink(ristretto::ristretto_compress(ristretto::basepoint_mul(s))[0]); }, 4000),
       sodium_base, "crypto_scalarmult_ristretto255_base"});
  rows.push_back({"decode", our_decode, sodium_valid, "crypto_core_ristretto255_is_valid_point"});
  // An estimate: 12 us for the addition less two decodes of 4 us leaves 4 us, which still holds
  // the addition itself.
  rows.push_back({"encode", our_encode, sodium_add - 2 * sodium_valid,
                  "crypto_core_ristretto255_add minus two decodes"});
  rows.push_back({"whole exchange (both sides)", measure([&] { our_exchange(x, y); }, 300),
                  measure([&] { sodium_exchange(x, y); }, 300), "same steps with libsodium"});

  std::printf("%-40s %12s %12s %8s  %s\n", "operation", "ours us", "libsodium us", "ratio",
              "anchor");
  for (const Row& r : rows)
    std::printf("%-40s %12.2f %12.2f %8.2f  %s\n", r.name.c_str(), r.ours_us, r.anchor_us,
                r.ours_us / r.anchor_us, r.anchor_name.c_str());
  std::printf("vector path: %s\n", vector ? "AVX2" : "not available on this processor");
  // Without the vector path there is no time to compare, so the goal is printed as FAIL and the
  // exit status stays 0.
  if (vector_us > 0) {
    const double ratio = vector_us / sodium_mul;
    std::printf(
        "goal ristretto_scalar_mul_vector: ours %.2f us, anchor %.2f us, ratio %.2f "
        "(target <= 1.00) %s\n",
        vector_us, sodium_mul, ratio, ratio <= 1.0 ? "PASS" : "FAIL");
  } else {
    std::printf(
        "goal ristretto_scalar_mul_vector: ours n/a us, anchor %.2f us, ratio n/a "
        "(target <= 1.00) FAIL\n",
        sodium_mul);
  }
  return 0;
}
