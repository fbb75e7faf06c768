// The native carrier: a peer connection of the program's own (GStreamer's webrtcbin) with the
// session's five channels, driven by the page's carrier commands. Received records and events go
// back to the page framed on its message channel, in order.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program.h"
#include "window_shell.h"

namespace norvo {

inline constexpr uint8_t kEventFrame = 255;
inline constexpr size_t kLowWater = 256 * 1024;

// One frame of the page's message channel: kind, length (u32, big-endian), bytes.
void append_frame(std::vector<uint8_t>& out, uint8_t kind, const uint8_t* bytes, size_t size);

// One page send's raw body: carrier id (u32, big-endian), channel, record. False when too short.
bool read_send_body(const std::vector<uint8_t>& body, uint32_t* id, uint8_t* channel);

// An ICE server of the page's checked list as webrtcbin wants it ("stun://host:port",
// "turn://user:pass@host:port?transport=udp"); "" for one it cannot use.
std::string stun_uri(const std::string& url);
std::string turn_uri(const std::string& url, const std::string& username, const std::string& credential);

class WebrtcCarriers final : public CarrierHost {
 public:
  explicit WebrtcCarriers(WindowShell& shell);
  ~WebrtcCarriers() override;

  bool handle(PageCall& call) override;
  void page_gone(std::string_view window) override;

  struct Carrier;

 private:
  void open(PageCall& call);
  void close(uint32_t id);
  Carrier* find(const nlohmann::json& args);
  void flush(Carrier& c);
  void schedule_flush(Carrier& c);
  void pump(Carrier& c);
  bool all_sent(Carrier& c, int channel);
  void report_buffered(Carrier& c, bool all);
  friend struct CarrierSignals;

  WindowShell& shell_;
  std::map<uint32_t, std::unique_ptr<Carrier>> carriers_;
  uint32_t next_id_ = 1;
};

}  // namespace norvo
