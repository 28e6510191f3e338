// SmtpEnvelope: the reverse path and the recipients of one SMTP transaction.
//
// Thread safety: none; one envelope belongs to one connection thread.
// Limits: at most kMaxRecipients recipients; AddRecipient refuses more.
// Errors: none beyond the refused recipient.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class SmtpEnvelope {
  public:
    // RFC 5321 asks servers to take at least 100; this intake keeps 50, and
    // the envelope file's readers are built for that.
    static constexpr int kMaxRecipients = 50;

    SmtpEnvelope();
    virtual ~SmtpEnvelope() = default;

    void SetReversePath(std::string_view text);
    // False, storing nothing, when kMaxRecipients are held.
    bool AddRecipient(std::string_view text);
    // Forgets the reverse path and every recipient.
    void Reset();

    const std::string* GetReversePath() const { return reversePath ? &*reversePath : nullptr; }
    int GetRecipientCount() const { return recipientCount; }
    bool IsFull() const { return recipientCount >= kMaxRecipients; }
    // REQUIRES: index < GetRecipientCount().
    const std::string& GetRecipient(int index) const { return recipients[index]; }
    const std::vector<std::string>& Recipients() const { return recipients; }

  private:
    std::optional<std::string> reversePath;
    std::vector<std::string> recipients;
    int recipientCount = 0;
};
