// The decode worker role: the program started again as
// `<program> --decode-worker --parent PID [--crash-on TEXT] [--hang-on TEXT]`
// with its end of the socket as descriptor 3. It decodes one file per request
// until the socket closes, so a decoder that crashes or hangs costs that file,
// not the program; it is killed when the program that started it ends.
#pragma once

namespace vesko {

inline constexpr const char* kDecodeWorkerFlag = "--decode-worker";
// Below the program's own threads, so a full scan never starves the decks.
inline constexpr int kDecodeWorkerNice = 10;

// Called first thing in main() by every program that decodes. In the worker role
// it serves requests and never returns; otherwise it lets this program start
// workers of itself and returns.
void run_decode_worker_if_asked(int argc, char** argv);

}  // namespace vesko
