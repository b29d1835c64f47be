// Forward complex FFT of a fixed size on 32-bit floats, in place and
// unnormalised, planned once and reused for every frame of one analysis call.
#pragma once

#include <complex>
#include <cstddef>

namespace vesko {

class Fft {
 public:
  explicit Fft(size_t n);  // plans with FFTW_ESTIMATE; the buffer is allocated once
  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  size_t size() const { return n_; }
  // The in-place buffer: fill it, call forward(), read the bins back.
  std::complex<float>* data() { return data_; }
  void forward();

 private:
  size_t n_;
  std::complex<float>* data_;
  void* plan_;
};

}  // namespace vesko
