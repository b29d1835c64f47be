/*
 * Runs an in-place forward transform whose buffer and plan are made in the constructor, reused by
 * each run, and freed in the destructor.
 */
#include "lib/fft.hpp"

#include <fftw3.h>

#include <mutex>
#include <new>

namespace vesko {

namespace {
// Planning is not thread-safe by default; analyses run on several workers.
void make_planner_thread_safe() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}
}  // namespace

Fft::Fft(size_t n) : n_(n) {
  make_planner_thread_safe();
  data_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(n));
  if (!data_) throw std::bad_alloc();
  auto* buf = reinterpret_cast<fftwf_complex*>(data_);
  plan_ = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
  // The destructor does not run after a throwing constructor, so the buffer has to be freed here.
  if (!plan_) {
    fftwf_free(data_);
    throw std::bad_alloc();
  }
}

Fft::~Fft() {
  fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  fftwf_free(data_);
}

void Fft::forward() { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

}  // namespace vesko
