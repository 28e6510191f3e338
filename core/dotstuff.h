// CDotStuffer: the transparency rule of RFC 5321 4.5.2 and RFC 1939 3 for
// every message this server sends out (POP3 RETR and TOP, relaying).
//
// A line begins at the start of the text and after every LF, a bare LF
// included: a peer that takes a bare LF for a line end must never see an
// unstuffed "." there, or it ends the message early and reads the rest as
// replies or commands. A line that begins with "." gets one more in front.
// The stored end line "." CR LF may go out unchanged when it is the text's
// last line and follows a CR LF (or nothing): after a bare LF, a peer that
// ends lines only at CR LF would not see it end the text. A line that could
// be it is held back until the next piece or Finish tells whether more
// follows.
//
// Fed in pieces of any size, the output is the same as for the whole text.
// Thread safety: one object per stream. Limits: holds back at most 3 bytes.
#pragma once

#include <string>
#include <string_view>

class CDotStuffer {
  public:
    // Appends the stuffed form of `data` to `out`.
    void Feed(std::string_view data, std::string& out);
    // Appends what was held back. `keepEndLine`: the stream ends here, so a
    // held "." CR LF is the stored end line and goes out as it is; true when
    // it did. Nothing may be fed after it.
    bool Finish(bool keepEndLine, std::string& out);
    // True when nothing was fed or what went out so far ends with CR LF, so
    // an end line of the caller's own may follow at once.
    bool AtCrLfLineStart() const { return endsWithCrLf; }

  private:
    // Notes the bytes passed on as they are.
    void Pass(std::string_view bytes, std::string& out);

    bool atLineStart = true;     // the next byte begins a line
    bool lastWasCr = false;      // the last byte passed on was CR
    bool endsWithCrLf = true;    // the text so far is empty or ends with CR LF
    std::string held;            // a prefix of "." CR LF at a line start
    bool heldAfterCrLf = false;  // held began after CR LF or at the start
};
