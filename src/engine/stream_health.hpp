// What the output layer says about a running stream, read the way the decks
// need it: an underrun the layer recovered from by itself (it re-prepared the
// device, and the next writes play again) is counted and the stream goes on;
// the stream has failed only when its writes keep failing, as they do at once
// when the device or the sound server is gone. Errors that are not warnings
// are the layer giving up on the stream and need no reading.
#pragma once

#include <atomic>
#include <string_view>

namespace vesko {

// RtAudio's warning after it re-prepared an ALSA device that ran dry.
inline constexpr std::string_view kRecoveredUnderrunText =
    "RtApiAlsa::callbackEvent: audio write error, underrun.";

// Failed writes in a row, with no block played between them, after which the
// stream counts as failed. A live device takes the write after a recovered
// underrun at once, so a second failure in a row already means trouble.
inline constexpr int kFailedWritesInARow = 4;

// One running stream's health. The layer calls both from its own thread; the
// state is atomic all the same, so a warning from another thread stays safe.
class StreamHealth {
 public:
  enum class Said { Nothing, Underrun, Failed };

  // Each block the layer asks for, with its underflow flag: Underrun when the
  // flag tells of one that no warning has told already.
  Said on_block(bool underflow);
  // A warning about the last write: Underrun for a recovered one, Failed once
  // writes have kept failing, else Nothing (one failed write).
  Said on_warning(std::string_view text);

 private:
  std::atomic<bool> underrun_told_{false};  // the next block's flag is that same underrun
  std::atomic<bool> write_failed_{false};   // a write failed since the last block
  std::atomic<int> failed_in_a_row_{0};
};

}  // namespace vesko
