#include "decode/audio_source.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>

#include "decode/decode.hpp"
#include "decode/ogg_vorbis.hpp"

namespace vesko {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

// Input read since the last decoded audio or seek beyond which the stream
// counts as ended: a zero-filled or garbage tail makes some demuxers crawl
// through it a few bytes at a time for minutes, while real files never go this
// far between audio blocks. Opening may read more at once (tags with cover art).
constexpr uint64_t kIdleInputLimit = 4 * 1024 * 1024;
constexpr uint64_t kOpenInputLimit = 64 * 1024 * 1024;

// Frames per byte assumed of a compressed stream when sizing its first buffer:
// denser than any usual bitrate (32 kb/s at 48 kHz is 12); a denser stream
// only makes the buffer grow.
constexpr uint64_t kCompressedFramesPerByte = 16;

uint64_t compressed_frames_bound(uint64_t file_size) {
  return file_size > UINT64_MAX / kCompressedFramesPerByte ? UINT64_MAX
                                                           : file_size * kCompressedFramesPerByte;
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return buf;
}

std::string os_error_text(int e) {
  return std::system_category().message(e);
}

void silence_ffmpeg_logging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The probe hint: a name carrying only the path's extension, when it has one
// that is valid UTF-8.
std::string probe_hint(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();  // includes the dot
  if (ext.size() < 2 || !valid_utf8(ext)) return "";
  return "hint" + ext;
}

// What the I/O callbacks see of the source.
struct FileInput {
  int fd = -1;
  int64_t size = 0;  // as opened; asked for again and again by some demuxers
  uint64_t bytes_read = 0;
  uint64_t budget = kOpenInputLimit;  // reads allowed before a seek or audio
  uint64_t budget_end = kOpenInputLimit;
  void renew() { budget_end = bytes_read + budget; }
};

int read_file(void* opaque, uint8_t* buf, int size) {
  auto& in = *static_cast<FileInput*>(opaque);
  if (in.bytes_read >= in.budget_end) return AVERROR_EOF;
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, static_cast<size_t>(size));
    if (n > 0) {
      in.bytes_read += static_cast<uint64_t>(n);
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// The same input for the reference Vorbis decoder.
long read_file_plain(void* opaque, void* buf, size_t size) {
  const int r = read_file(opaque, static_cast<uint8_t*>(buf),
                          static_cast<int>(std::min<size_t>(size, kIoBufferSize)));
  if (r >= 0) return r;
  if (r == AVERROR_EOF) return 0;
  errno = AVUNERROR(r);
  return -1;
}

bool starts_as_ogg(int fd) {
  char magic[4];
  return ::pread(fd, magic, sizeof magic, 0) == 4 && std::string_view(magic, 4) == "OggS";
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
  auto& in = *static_cast<FileInput*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return in.size;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  const off_t r = ::lseek(in.fd, static_cast<off_t>(offset), whence);
  if (r < 0) return AVERROR(errno);
  in.renew();
  return static_cast<int64_t>(r);
}

// No demuxer may open further resources (playlists, references, segments):
// a file's content must never make us read another path or reach the network.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// FFmpeg's PCM decoders hand some formats over in one of its own, by an exact
// shift: signed 8-bit as unsigned, unsigned 16-, 24- and 32-bit as signed (24
// in the top of 32 bits). The block names the file's own format, whose
// conversion undoes the shift.
bool own_pcm_format(AVCodecID codec, AVSampleFormat handed, PcmFormat& out) {
  switch (codec) {
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S8_PLANAR:
      out = PcmFormat::S8;
      return handed == AV_SAMPLE_FMT_U8;
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
      out = PcmFormat::U16;
      return handed == AV_SAMPLE_FMT_S16;
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
      out = PcmFormat::U24;
      return handed == AV_SAMPLE_FMT_S32;
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
      out = PcmFormat::U32;
      return handed == AV_SAMPLE_FMT_S32;
    default:
      return false;
  }
}

bool sample_format(int fmt, AVCodecID codec, int raw_bits, PcmFormat& out, bool& planar) {
  planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(fmt)) != 0;
  const AVSampleFormat handed = av_get_packed_sample_fmt(static_cast<AVSampleFormat>(fmt));
  if (own_pcm_format(codec, handed, out)) return true;
  switch (handed) {
    case AV_SAMPLE_FMT_U8:
      out = PcmFormat::U8;
      return true;
    case AV_SAMPLE_FMT_S16:
      out = PcmFormat::S16;
      return true;
    case AV_SAMPLE_FMT_S32:
      // 24-bit sources (and 20-bit FLAC) arrive left-justified in 32 bits.
      out = raw_bits > 0 && raw_bits <= 24 ? PcmFormat::S24 : PcmFormat::S32;
      return true;
    case AV_SAMPLE_FMT_S64:
      out = PcmFormat::S64;
      return true;
    case AV_SAMPLE_FMT_FLT:
      out = PcmFormat::F32;
      return true;
    case AV_SAMPLE_FMT_DBL:
      out = PcmFormat::F64;
      return true;
    default:
      return false;
  }
}

}  // namespace

struct AudioSource::Impl {
  FileInput in;
  uint64_t file_size = 0;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  std::deque<AVPacket*> held;  // read and set aside, oldest first
  // Set instead of the FFmpeg decoding for an Ogg Vorbis stream FFmpeg refuses.
  std::unique_ptr<VorbisFileStream> vorbis;
  PcmBlock vorbis_block;
  bool vorbis_hole = false;  // the last read found lost or damaged data

  // After FFmpeg refused the file: the reference decoder, when the file is
  // Ogg Vorbis, read from its start. False when it is not.
  bool open_reference_vorbis() {
    if (!starts_as_ogg(in.fd) || ::lseek(in.fd, 0, SEEK_SET) != 0) return false;
    avformat_close_input(&fmt);
    in.bytes_read = 0;
    in.budget = kOpenInputLimit;
    in.renew();
    vorbis = VorbisFileStream::open(read_file_plain, &in);
    if (!vorbis) return false;
    in.budget = kIdleInputLimit;
    in.renew();
    return true;
  }

  ~Impl() {
    for (AVPacket* p : held) av_packet_free(&p);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (in.fd >= 0) ::close(in.fd);
  }
};

AudioSource::~AudioSource() = default;

Result<std::unique_ptr<AudioSource>> AudioSource::open(const std::filesystem::path& path) {
  silence_ffmpeg_logging();
  std::unique_ptr<AudioSource> src(new AudioSource());
  src->impl_ = std::make_unique<Impl>();
  Impl& s = *src->impl_;

  // Non-blocking open so a FIFO cannot hang us; it is refused just below.
  s.in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s.in.fd < 0) return Err("open: " + os_error_text(errno));
  struct stat st;
  if (::fstat(s.in.fd, &st) != 0) return Err("open: " + os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return Err("open: " + os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return Err("open: not a regular file");
  s.file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  s.in.size = static_cast<int64_t>(s.file_size);
  const int flags = ::fcntl(s.in.fd, F_GETFL);
  if (flags >= 0) ::fcntl(s.in.fd, F_SETFL, flags & ~O_NONBLOCK);

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) return Err("open: " + av_error_text(AVERROR(ENOMEM)));
  s.io = avio_alloc_context(buffer, kIoBufferSize, 0, &s.in, read_file, nullptr, seek_file);
  if (!s.io) {
    av_free(buffer);
    return Err("open: " + av_error_text(AVERROR(ENOMEM)));
  }

  s.fmt = avformat_alloc_context();
  if (!s.fmt) return Err("probe: " + av_error_text(AVERROR(ENOMEM)));
  s.fmt->pb = s.io;
  s.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  s.fmt->io_open = refuse_nested_open;
  AVDictionary* opts = nullptr;
  // Encoder delay and padding stay in the samples: no MP4 edit lists.
  av_dict_set(&opts, "ignore_editlist", "1", 0);
  const std::string hint = probe_hint(path);
  int r = avformat_open_input(&s.fmt, hint.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  // FFmpeg's lowest score means only the extension matched and the content
  // itself was recognised by no format (a text file named .flac, say).
  if (r >= 0 && s.fmt->probe_score <= 1) r = AVERROR_INVALIDDATA;
  if (r >= 0) r = avformat_find_stream_info(s.fmt, nullptr);
  if (r < 0) {
    // A failed open has freed fmt, not our io.
    if (!s.open_reference_vorbis()) return Err("probe: " + av_error_text(r));
    src->sample_rate_ = s.vorbis->sample_rate();
    src->channels_ = s.vorbis->channels();
    return src;
  }

  // The default audio stream: the first one marked default, else the first one.
  for (unsigned i = 0; i < s.fmt->nb_streams; ++i) {
    const AVStream* st_i = s.fmt->streams[i];
    if (st_i->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (s.stream < 0) s.stream = static_cast<int>(i);
    if (st_i->disposition & AV_DISPOSITION_DEFAULT) {
      s.stream = static_cast<int>(i);
      break;
    }
  }
  if (s.stream < 0) return Err("no audio track");
  const AVStream* stream = s.fmt->streams[s.stream];
  const AVCodecParameters* par = stream->codecpar;
  if (par->sample_rate <= 0) return Err("unknown sample rate");
  src->sample_rate_ = static_cast<uint32_t>(par->sample_rate);
  src->channels_ =
      par->ch_layout.nb_channels > 0 ? static_cast<uint64_t>(par->ch_layout.nb_channels) : 2;

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return Err("codec: " + av_error_text(AVERROR_DECODER_NOT_FOUND));
  s.dec = avcodec_alloc_context3(codec);
  if (!s.dec) return Err("codec: " + av_error_text(AVERROR(ENOMEM)));
  r = avcodec_parameters_to_context(s.dec, par);
  if (r < 0) return Err("codec: " + av_error_text(r));
  s.dec->pkt_timebase = stream->time_base;
  s.dec->thread_count = 1;
  // Skip side data is exported, not applied; we never read it.
  s.dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  r = avcodec_open2(s.dec, codec, nullptr);
  if (r < 0) return Err("codec: " + av_error_text(r));

  s.pkt = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.pkt || !s.frame) return Err("codec: " + av_error_text(AVERROR(ENOMEM)));
  // Headers, tags and cover art are behind us: from here on the input is
  // expected to keep yielding audio.
  s.in.budget = kIdleInputLimit;
  s.in.renew();
  return src;
}

uint64_t AudioSource::estimated_frames() const {
  const Impl& s = *impl_;
  if (s.vorbis) return 0;  // read forward only: the length is not known up front
  const AVStream* st = s.fmt->streams[s.stream];
  double seconds = 0;
  if (st->duration > 0 && st->time_base.den > 0) {
    seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
  } else if (s.fmt->duration > 0) {
    seconds = static_cast<double>(s.fmt->duration) / AV_TIME_BASE;
  }
  const double frames = seconds * sample_rate_;
  return frames > 0 && frames < 1e15 ? static_cast<uint64_t>(frames) : 0;
}

uint64_t AudioSource::frames_file_can_hold() const {
  const Impl& s = *impl_;
  if (s.vorbis) return compressed_frames_bound(s.file_size);
  const AVCodecParameters* par = s.fmt->streams[s.stream]->codecpar;
  const int bits = av_get_bits_per_sample(par->codec_id);
  const uint64_t channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
  if (bits > 0) return s.file_size * 8 / (static_cast<uint64_t>(bits) * channels);
  return compressed_frames_bound(s.file_size);
}

bool AudioSource::frames_independent() const {
  const Impl& s = *impl_;
  if (s.vorbis) return false;
  const AVStream* st = s.fmt->streams[s.stream];
  const AVCodecDescriptor* desc = avcodec_descriptor_get(st->codecpar->codec_id);
  const bool pcm = desc && std::string_view(desc->name).starts_with("pcm_");
  const bool flac = st->codecpar->codec_id == AV_CODEC_ID_FLAC;
  return (pcm || flac) && st->time_base.num == 1 &&
         st->time_base.den == static_cast<int>(sample_rate_);
}

bool AudioSource::seek_before(uint64_t frame) {
  Impl& s = *impl_;
  if (s.vorbis) return false;
  if (frame > static_cast<uint64_t>(INT64_MAX)) return false;
  if (av_seek_frame(s.fmt, s.stream, static_cast<int64_t>(frame), AVSEEK_FLAG_BACKWARD) < 0)
    return false;
  avcodec_flush_buffers(s.dec);
  return true;
}

uint32_t AudioSource::preroll_packets() const {
  // What each kind needs, with room to spare; the table of real encodings in
  // the tests holds the joined parts to the serial decoding byte for byte.
  // - MP3: a frame's main data may start up to 511 bytes back in the frames
  //   before it (at most 9 of the smallest MPEG-1 frames), and the hybrid and
  //   synthesis filterbanks remember one granule.
  // - Vorbis: the overlap of the packet before; the first packet after a
  //   restart gives no audio.
  // The container matters too: only those whose packets are the codec's frames
  // as the tests encode them. AAC is not split: the decoder's noise generator
  // for perceptual noise substitution runs on from the start of the stream, so
  // no pre-roll reproduces it, and nothing short of parsing every frame tells
  // whether a file uses it.
  // The reference Vorbis decoder reads forward only, so its files are
  // decoded in one piece.
  constexpr uint32_t kPreroll = 16;
  const Impl& s = *impl_;
  if (s.vorbis) return 0;
  const AVCodecParameters* par = s.fmt->streams[s.stream]->codecpar;
  const std::string_view format = s.fmt->iformat->name;
  if (par->codec_id == AV_CODEC_ID_MP3 && format == "mp3") return kPreroll;
  if (par->codec_id == AV_CODEC_ID_VORBIS && format == "ogg") return kPreroll;
  return 0;
}

int64_t AudioSource::stream_time(uint64_t frame) const {
  const Impl& s = *impl_;
  if (frame > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  if (s.vorbis) return static_cast<int64_t>(frame);
  const AVRational tb = s.fmt->streams[s.stream]->time_base;
  return av_rescale_q_rnd(static_cast<int64_t>(frame),
                          AVRational{1, static_cast<int>(sample_rate_)}, tb,
                          static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
}

int64_t AudioSource::packet_dts() const {
  const Impl& s = *impl_;
  if (s.vorbis) return INT64_MIN;
  return s.pkt->dts == AV_NOPTS_VALUE ? INT64_MIN : s.pkt->dts;
}

bool AudioSource::places_by_bytes() const {
  return !impl_->vorbis && std::string_view(impl_->fmt->iformat->name) == "mp3";
}

uint64_t AudioSource::file_size() const {
  return impl_->file_size;
}

int64_t AudioSource::packet_pos() const {
  const Impl& s = *impl_;
  if (s.vorbis) return INT64_MIN;
  return s.pkt->pos < 0 ? INT64_MIN : s.pkt->pos;
}

bool AudioSource::seek_to_byte(uint64_t pos) {
  Impl& s = *impl_;
  if (s.vorbis) return false;
  if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
  if (av_seek_frame(s.fmt, s.stream, static_cast<int64_t>(pos), AVSEEK_FLAG_BYTE) < 0) return false;
  avcodec_flush_buffers(s.dec);
  return true;
}

bool AudioSource::ended_by_idle_bound() const {
  return impl_->in.bytes_read >= impl_->in.budget_end;
}

bool AudioSource::hold_packet(size_t most) {
  Impl& s = *impl_;
  if (s.vorbis) return false;
  AVPacket* p = nullptr;
  if (s.held.size() >= most && !s.held.empty()) {
    p = s.held.front();
    s.held.pop_front();
    av_packet_unref(p);
  } else {
    p = av_packet_alloc();
  }
  if (!p) return false;
  av_packet_move_ref(p, s.pkt);
  s.held.push_back(p);
  s.in.renew();
  return true;
}

size_t AudioSource::held_packets() const {
  return impl_->held.size();
}

AudioSource::Decode AudioSource::decode_held(const Sink& sink, std::string& error) {
  Impl& s = *impl_;
  if (s.held.empty()) {
    error = "no packet set aside";
    return Decode::Failed;
  }
  AVPacket* p = s.held.front();
  s.held.pop_front();
  av_packet_unref(s.pkt);
  av_packet_move_ref(s.pkt, p);
  av_packet_free(&p);
  return decode_packet(sink, error);
}

bool AudioSource::decoding_as_declared() const {
  if (impl_->vorbis) return impl_->vorbis->current_rate() == sample_rate_;
  return impl_->dec->sample_rate == static_cast<int>(sample_rate_);
}

AudioSource::Read AudioSource::read_packet(std::string& error) {
  Impl& s = *impl_;
  if (s.vorbis) {
    // The reference decoder's packets come decoded; a packet is one block.
    switch (s.vorbis->read(s.vorbis_block, error)) {
      case VorbisFileStream::Read::Block:
        s.vorbis_hole = false;
        return Read::Packet;
      case VorbisFileStream::Read::Hole:
        s.vorbis_hole = true;
        return Read::Packet;
      case VorbisFileStream::Read::End:
        return Read::End;
      case VorbisFileStream::Read::Failed:
        return Read::Failed;
    }
  }
  for (;;) {
    av_packet_unref(s.pkt);
    const int r = av_read_frame(s.fmt, s.pkt);
    if (r == AVERROR_EOF) return Read::End;
    if (r < 0) {
      error = av_error_text(r);
      return Read::Failed;
    }
    if (s.pkt->stream_index == s.stream) return Read::Packet;
  }
}

AudioSource::Decode AudioSource::receive(const Sink& sink, std::string& error) {
  Impl& s = *impl_;
  bool taking = true;
  for (;;) {
    const int r = avcodec_receive_frame(s.dec, s.frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return Decode::Ok;
    if (r == AVERROR_INVALIDDATA) return Decode::Malformed;
    if (r < 0) {
      error = av_error_text(r);
      return Decode::Failed;
    }
    PcmBlock block;
    bool planar = false;
    const int nch = s.frame->ch_layout.nb_channels;
    const bool known = sample_format(s.frame->format, s.dec->codec_id, s.dec->bits_per_raw_sample,
                                     block.format, planar);
    if (taking && known && nch > 0 && s.frame->nb_samples > 0) {
      block.planar = planar;
      block.channels = static_cast<uint32_t>(nch);
      block.frames = static_cast<size_t>(s.frame->nb_samples);
      block.data = reinterpret_cast<const void* const*>(s.frame->extended_data);
      s.in.renew();
      block.pts = s.frame->pts == AV_NOPTS_VALUE ? -1 : s.frame->pts;
      taking = sink(block);
    }
    av_frame_unref(s.frame);
    if (!known) {
      error = "unsupported sample format";
      return Decode::Failed;
    }
  }
}

AudioSource::Decode AudioSource::decode_packet(const Sink& sink, std::string& error) {
  Impl& s = *impl_;
  if (s.vorbis) {
    if (s.vorbis_hole) return Decode::Malformed;
    if (s.vorbis_block.frames == 0) return Decode::Ok;
    s.in.renew();
    sink(s.vorbis_block);
    s.vorbis_block.frames = 0;
    return Decode::Ok;
  }
  const int r = avcodec_send_packet(s.dec, s.pkt);
  av_packet_unref(s.pkt);
  if (r == AVERROR_INVALIDDATA) return Decode::Malformed;
  if (r < 0 && r != AVERROR(EAGAIN)) {
    error = av_error_text(r);
    return Decode::Failed;
  }
  return receive(sink, error);
}

AudioSource::Decode AudioSource::drain(const Sink& sink, std::string& error) {
  Impl& s = *impl_;
  if (s.vorbis) return Decode::Ok;  // its last block came with its last read
  const int r = avcodec_send_packet(s.dec, nullptr);
  if (r < 0 && r != AVERROR_EOF) {
    error = av_error_text(r);
    return Decode::Failed;
  }
  return receive(sink, error);
}

std::string decoder_version() {
  return "decode-1 lavf " + std::to_string(avformat_version()) + " lavc " +
         std::to_string(avcodec_version());
}

}  // namespace vesko
