#include "decode/ogg_vorbis.hpp"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

namespace vesko {

namespace {

// Frames asked of the decoder at a time; it answers at most what one packet
// gave.
constexpr int kMostFrames = 8192;

// For 3 to 8 channels, which of the stream's channels comes at each place: the
// Vorbis order (front left, centre, front right, then the rear and side pairs,
// LFE last) put into the order FFmpeg's decoder hands out (front left, front
// right, centre, LFE, then the pairs), so that a deck's left and right and the
// analysers' channel sum are those of every other Vorbis file.
constexpr std::array<std::array<uint8_t, 8>, 9> kFromVorbisOrder = {{
    {},
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
}};

struct Source {
  VorbisFileStream::ReadFn read = nullptr;
  void* source = nullptr;
  int last_errno = 0;
};

size_t read_source(void* ptr, size_t size, size_t nmemb, void* datasource) {
  auto& s = *static_cast<Source*>(datasource);
  const long n = s.read(s.source, ptr, size * nmemb);
  if (n < 0) {
    s.last_errno = errno != 0 ? errno : EIO;
    errno = s.last_errno;
    return 0;
  }
  errno = 0;  // a clean end: vorbisfile takes 0 with errno set for an error
  return size == 0 ? 0 : static_cast<size_t>(n) / size;
}

std::string describe(int code, int last_errno) {
  switch (code) {
    case OV_EREAD:
      return std::system_category().message(last_errno != 0 ? last_errno : EIO);
    case OV_EBADLINK:
      return "invalid Ogg Vorbis stream section";
    case OV_EFAULT:
      return "internal Vorbis decoder fault";
    default:
      return "Vorbis decoder error " + std::to_string(code);
  }
}

}  // namespace

struct VorbisFileStream::Impl {
  Source source;
  OggVorbis_File file{};
  bool opened = false;
  std::vector<const void*> planes;
  ~Impl() {
    if (opened) ov_clear(&file);
  }
};

VorbisFileStream::VorbisFileStream() : impl_(std::make_unique<Impl>()) {}
VorbisFileStream::~VorbisFileStream() = default;

std::unique_ptr<VorbisFileStream> VorbisFileStream::open(ReadFn read, void* source) {
  std::unique_ptr<VorbisFileStream> s(new VorbisFileStream());
  Impl& m = *s->impl_;
  m.source.read = read;
  m.source.source = source;
  // No seek callback: read forward only, as a decoding from the start does,
  // never through the whole file up front for its length.
  const ov_callbacks callbacks = {read_source, nullptr, nullptr, nullptr};
  if (ov_open_callbacks(&m.source, &m.file, nullptr, 0, callbacks) != 0) return nullptr;
  m.opened = true;
  const vorbis_info* info = ov_info(&m.file, -1);
  if (!info || info->rate <= 0 || info->channels <= 0) return nullptr;
  s->sample_rate_ = static_cast<uint32_t>(info->rate);
  s->channels_ = static_cast<uint32_t>(info->channels);
  return s;
}

uint32_t VorbisFileStream::current_rate() const {
  const vorbis_info* info = ov_info(&impl_->file, -1);
  return info && info->rate > 0 ? static_cast<uint32_t>(info->rate) : 0;
}

VorbisFileStream::Read VorbisFileStream::read(PcmBlock& block, std::string& error) {
  Impl& m = *impl_;
  float** pcm = nullptr;
  int section = 0;
  const long n = ov_read_float(&m.file, &pcm, kMostFrames, &section);
  if (n == 0) return Read::End;
  if (n == OV_HOLE) return Read::Hole;
  if (n < 0) {
    error = describe(static_cast<int>(n), m.source.last_errno);
    return Read::Failed;
  }
  const vorbis_info* info = ov_info(&m.file, -1);
  if (!info || info->channels <= 0 || !pcm) {
    error = describe(OV_EFAULT, 0);
    return Read::Failed;
  }
  const auto nch = static_cast<size_t>(info->channels);
  m.planes.resize(nch);
  for (size_t c = 0; c < nch; ++c) {
    m.planes[c] = pcm[nch < kFromVorbisOrder.size() ? kFromVorbisOrder[nch][c] : c];
  }
  block = PcmBlock{};
  block.format = PcmFormat::F32;
  block.planar = true;
  block.channels = static_cast<uint32_t>(nch);
  block.frames = static_cast<size_t>(n);
  block.data = m.planes.data();
  block.pts = -1;
  return Read::Block;
}

}  // namespace vesko
