// The executor's kernel sets against a double-precision reference: every column count, relu on
// and off, products that start inside a matrix (skipped taps), inputs with zeros (skipped
// terms), NaN passing through, the LSTM cell including saturation, and the FFT against a direct
// DFT, as are the sets' own STFT magnitudes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aligned_array.h"
#include "silero/kernels.h"
#include "silero/real_fft.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

constexpr std::size_t roundUpToPanel(std::size_t n) { return (n + kPanel - 1) / kPanel * kPanel; }

std::vector<const Kernels*> availableSets() {
  std::vector<const Kernels*> sets;
  for (const char* name : {"portable", "avx2", "avx512", "neon"}) {
    if (const Kernels* k = kernelsNamed(name)) sets.push_back(k);
  }
  return sets;
}

// A rows x len matrix in panel layout, with the plain row-major copy the reference reads.
struct PanelMatrix {
  std::size_t rows, len;
  AlignedFloats panels, bias;
  std::vector<float> rowMajor;
  PanelMatrix(std::size_t r, std::size_t l, std::mt19937& rng)
      : rows(r), len(l), panels(roundUpToPanel(r) * l), bias(roundUpToPanel(r)), rowMajor(r * l) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t k = 0; k < len; ++k) {
        const float v = d(rng);
        rowMajor[i * len + k] = v;
        panels.data()[(i / kPanel) * len * kPanel + k * kPanel + i % kPanel] = v;
      }
      bias.data()[i] = d(rng);
    }
  }
};

struct ProductCase {
  std::size_t rows, len, columns, firstColumn;  // the product reads matrix columns [firstColumn, len)
  bool relu;
  float zeros = 0.5f;  // the share of zero inputs
};

class KernelProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(KernelProduct, MatchesTheReferenceInEverySet) {
  const ProductCase c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.rows * 131 + c.len * 7 + c.columns));
  const PanelMatrix m(c.rows, c.len, rng);
  const std::size_t used = c.len - c.firstColumn;
  const std::size_t xStride = used + 3;  // columns of x overlap nothing and are not aligned
  std::vector<float> x(c.columns * xStride + 1);
  // Zeros (one of them -0), as after a Relu: products skip the terms zero in every column.
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (float& v : x) v = (d(rng) + 1.0f) / 2.0f < c.zeros ? 0.0f : d(rng);
  x[2] = -0.0f;
  const std::size_t yStride = roundUpToPanel(c.rows) + 16;

  for (const Kernels* k : availableSets()) {
    std::vector<float> y(c.columns * yStride, -7.0f);
    k->product(m.panels.data() + c.firstColumn * kPanel, roundUpToPanel(c.rows) / kPanel, c.len * kPanel, used,
               x.data() + 1, c.columns, xStride, m.bias.data(), c.relu, y.data(), yStride);
    for (std::size_t col = 0; col < c.columns; ++col) {
      for (std::size_t r = 0; r < roundUpToPanel(c.rows); ++r) {
        double expected = 0.0;
        if (r < c.rows) {
          expected = m.bias.data()[r];
          for (std::size_t j = 0; j < used; ++j) {
            expected += static_cast<double>(m.rowMajor[r * c.len + c.firstColumn + j]) * x[1 + col * xStride + j];
          }
          if (c.relu && expected < 0.0) expected = 0.0;
        }
        ASSERT_NEAR(y[col * yStride + r], expected, 1e-5 * std::sqrt(static_cast<double>(used)))
            << k->name << " row " << r << " column " << col;
      }
      EXPECT_EQ(y[col * yStride + roundUpToPanel(c.rows)], -7.0f) << k->name << ": wrote past the rows";
    }
  }
}

const ProductCase kProducts[] = {
    {512, 256, 1, 0, false},  // the LSTM's gates
    {128, 387, 4, 0, true},   // the first convolution, 129 channels x 3 taps
    {64, 384, 2, 0, true},
    {64, 192, 3, 64, true},  // starting at the second tap
    {128, 192, 1, 64, true},
    {100, 17, 4, 5, true},  // rows short of a panel, odd lengths
    {64, 1, 1, 0, false},
    // Mostly zeros: the multi-column products skip rows, over whole vectors and the odd tail.
    {128, 387, 4, 0, true, 0.8f},
    {64, 384, 2, 0, true, 0.9f},
    {100, 21, 3, 5, false, 0.9f},
};

INSTANTIATE_TEST_SUITE_P(SileroKernels, KernelProduct, ::testing::ValuesIn(kProducts));

// Convolution inputs whose padding is known: each column reads data over one range of its terms
// (at the front, the back, or nowhere), and the terms it skips are exactly the padding's.
struct PaddedCase {
  std::size_t rows, len, columns, xStride, dataBegin, dataEnd;
};

TEST(SileroKernels, PaddedProductsMatchTheReferenceInEverySet) {
  const PaddedCase cases[] = {
      {128, 387, 4, 129, 129, 645},  // 3 taps at stride 1 over 129 channels, one padding row each side
      {64, 384, 2, 256, 128, 640},   // 3 taps at stride 2 over 128 channels
      {100, 20, 3, 10, 5, 15},       // the last column reads padding only: its output is the bias
      {64, 30, 1, 0, 10, 20},
  };
  for (const PaddedCase& c : cases) {
    std::mt19937 rng(static_cast<unsigned>(c.len * 31 + c.columns));
    const PanelMatrix m(c.rows, c.len, rng);
    std::uniform_real_distribution<float> d(0.1f, 1.0f);
    std::vector<float> x((c.columns - 1) * c.xStride + c.len, 0.0f);
    for (std::size_t o = c.dataBegin; o < std::min(c.dataEnd, x.size()); ++o) x[o] = d(rng);
    const std::size_t yStride = roundUpToPanel(c.rows);
    for (const Kernels* k : availableSets()) {
      std::vector<float> y(c.columns * yStride, -7.0f);
      k->paddedProduct(m.panels.data(), roundUpToPanel(c.rows) / kPanel, c.len * kPanel, c.len, x.data(), c.columns,
                       c.xStride, c.dataBegin, c.dataEnd, m.bias.data(), false, y.data(), yStride);
      for (std::size_t col = 0; col < c.columns; ++col) {
        for (std::size_t r = 0; r < c.rows; ++r) {
          double expected = m.bias.data()[r];
          for (std::size_t j = 0; j < c.len; ++j) {
            expected += static_cast<double>(m.rowMajor[r * c.len + j]) * x[col * c.xStride + j];
          }
          ASSERT_NEAR(y[col * yStride + r], expected, 1e-5 * std::sqrt(static_cast<double>(c.len)))
              << k->name << " len " << c.len << " row " << r << " column " << col;
        }
      }
    }
  }
}

TEST(SileroKernels, ReluKeepsNaN) {
  std::mt19937 rng(3);
  const PanelMatrix m(64, 8, rng);
  std::vector<float> x(8, 0.5f);
  x[3] = std::numeric_limits<float>::quiet_NaN();
  for (const Kernels* k : availableSets()) {
    std::vector<float> y(64, 0.0f);
    k->product(m.panels.data(), 1, 8 * kPanel, 8, x.data(), 1, 0, m.bias.data(), true, y.data(), 0);
    for (float v : y) EXPECT_TRUE(std::isnan(v)) << k->name;
  }
}

TEST(SileroKernels, LstmCellMatchesTheReference) {
  constexpr std::size_t kHidden = 32;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-6.0f, 6.0f);
  std::vector<float> gates(4 * kHidden), cPrev(kHidden);
  for (float& v : gates) v = d(rng);
  for (float& v : cPrev) v = d(rng);
  // Saturation: sigmoid and tanh far out on both sides.
  gates[0] = 200.0f;
  gates[kHidden + 1] = -200.0f;
  gates[3 * kHidden + 2] = 1e30f;
  gates[3 * kHidden + 3] = -1e30f;
  const auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (const Kernels* k : availableSets()) {
    std::vector<float> h(kHidden), c(kHidden);
    k->lstmCell(gates.data(), cPrev.data(), kHidden, h.data(), c.data());
    for (std::size_t i = 0; i < kHidden; ++i) {
      const double cell =
          sigmoid(gates[2 * kHidden + i]) * cPrev[i] + sigmoid(gates[i]) * std::tanh(gates[3 * kHidden + i]);
      EXPECT_NEAR(c[i], cell, 1e-6 * std::max(1.0, std::fabs(cell))) << k->name << " cell " << i;
      EXPECT_NEAR(h[i], sigmoid(gates[kHidden + i]) * std::tanh(cell), 1e-6) << k->name << " cell " << i;
    }
    gates[5] = std::numeric_limits<float>::quiet_NaN();
    k->lstmCell(gates.data(), cPrev.data(), kHidden, h.data(), c.data());
    EXPECT_TRUE(std::isnan(c[5]) && std::isnan(h[5])) << k->name;
    gates[5] = 0.0f;
  }
}

TEST(SileroKernels, FftMatchesTheDirectDft) {
  for (const std::size_t n : {std::size_t{256}, std::size_t{12}}) {
    const RealFft fft(n);
    AlignedFloats in(n), out(fft.outputFloats());
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::size_t k = 0; k < n; ++k) in.data()[k] = d(rng);
    const std::vector<float> input(in.data(), in.data() + n);
    fft.transform(in.data(), out.data());
    for (std::size_t f = 0; f <= n / 2; ++f) {
      std::complex<double> sum = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        sum += static_cast<double>(input[k]) *
               std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(f * k % n) / static_cast<double>(n));
      }
      EXPECT_NEAR(out.data()[2 * f], sum.real(), 1e-5) << "n " << n << " bin " << f;
      EXPECT_NEAR(out.data()[2 * f + 1], sum.imag(), 1e-5) << "n " << n << " bin " << f;
    }
    EXPECT_EQ(std::vector<float>(in.data(), in.data() + n), input) << "the transform changed its input";
  }
  EXPECT_THROW(RealFft(1), std::runtime_error);
}

// The sets' own 256-point STFT: frames read at a hop from an unaligned start, in pairs and one
// alone, every bin against a direct DFT, a bin count that ends inside a vector, and nothing
// written past the bins asked.
TEST(SileroKernels, StftMagnitudesMatchTheDirectDft) {
  constexpr std::size_t kWindow = 256, kHop = 128, kFrames = 4, kStride = 140;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  AlignedFloats window(kWindow);
  for (std::size_t k = 0; k < kWindow; ++k) window.data()[k] = d(rng);
  std::vector<float> samples(3 + (kFrames - 1) * kHop + kWindow);
  for (float& v : samples) v = d(rng);
  const float* x = samples.data() + 3;
  bool ran = false;
  for (const Kernels* k : availableSets()) {
    if (k->stft256 == nullptr) continue;
    ran = true;
    // A bin count that ends in either half of a 16-bin row.
    for (const auto& [frames, bins] :
         {std::pair<std::size_t, std::size_t>{kFrames, 129}, {3, 100}, {2, 125}, {1, 129}}) {
      constexpr float kUnwritten = -7.0f;
      std::vector<float> magnitudes(kFrames * kStride, kUnwritten);
      k->stft256(x, frames, kHop, window.data(), bins, magnitudes.data(), kStride);
      for (std::size_t t = 0; t < kFrames; ++t) {
        for (std::size_t f = 0; f < kStride; ++f) {
          const float got = magnitudes[t * kStride + f];
          if (t >= frames || f >= bins) {
            EXPECT_EQ(got, kUnwritten) << k->name << " frame " << t << " wrote bin " << f << " of " << bins;
            continue;
          }
          std::complex<double> sum = 0.0;
          for (std::size_t n = 0; n < kWindow; ++n) {
            sum += static_cast<double>(window.data()[n]) * static_cast<double>(x[t * kHop + n]) *
                   std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(f * n % kWindow) / kWindow);
          }
          EXPECT_NEAR(got, std::abs(sum), 1e-5 * (1.0 + std::abs(sum))) << k->name << " frame " << t << " bin " << f;
        }
      }
    }
  }
  if (!ran) GTEST_SKIP() << "no kernel set of this CPU has its own STFT";
}

}  // namespace
}  // namespace kestrawl::extensions::onnx::silero
