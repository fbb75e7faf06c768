#include "webrtc_carrier.h"

#include "gobject_owned.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/sctptransport.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <deque>
#include <functional>
#include <memory>
#include <string_view>

namespace norvo {

using json = nlohmann::json;

namespace {

constexpr const char* kLabels[kChannelCount] = {"ctl", "in", "mv", "vid", "file"};
constexpr int kMv = 2;
constexpr guint kPollMs = 20;

// Owners of the GStreamer references the carrier keeps past one call.
struct GstObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
template <typename T>
using GstOwned = std::unique_ptr<T, GstObjectUnref>;

// GStreamer calls back on its own threads; everything of the program runs on the main loop.
void on_main(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

const char* state_word(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "new";
}

std::string percent_user(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

void append_frame(std::vector<uint8_t>& out, uint8_t kind, const uint8_t* bytes, size_t size) {
  const auto n = static_cast<uint32_t>(size);
  const uint8_t header[kFrameHeader] = {kind, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), header, header + kFrameHeader);
  if (size > 0) out.insert(out.end(), bytes, bytes + size);
}

bool read_send_body(const std::vector<uint8_t>& body, uint32_t* id, uint8_t* channel) {
  if (body.size() < kSendHeader) return false;
  *id = (uint32_t{body[0]} << 24) | (uint32_t{body[1]} << 16) | (uint32_t{body[2]} << 8) | body[3];
  *channel = body[4];
  return true;
}

std::string stun_uri(const std::string& url) {
  if (url.rfind("stun:", 0) != 0) return "";
  std::string rest = url.substr(5);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (rest.empty()) return "";
  return "stun://" + rest;
}

std::string turn_uri(const std::string& url, const std::string& username, const std::string& credential) {
  std::string scheme;
  if (url.rfind("turns:", 0) == 0) scheme = "turns";
  else if (url.rfind("turn:", 0) == 0) scheme = "turn";
  else return "";
  std::string rest = url.substr(scheme.size() + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (rest.empty()) return "";
  return scheme + "://" + percent_user(username) + ":" + percent_user(credential) + "@" + rest;
}

struct WebrtcCarriers::Carrier {
  uint32_t id = 0;
  std::string window;
  uint64_t page_channel = 0;
  // Declared first, released last: the channels and the element below live inside it.
  GstOwned<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // the pipeline's
  GObjectOwned<GstWebRTCDataChannel> channels[kChannelCount];
  bool playing = false;
  bool opened[kChannelCount] = {};
  int open_count = 0;
  bool gathering_done = false;
  std::vector<uint8_t> outgoing;
  bool flush_queued = false;
  uint64_t reported[kChannelCount] = {};
  bool sent_since_report[kChannelCount] = {};
  guint poll = 0;
  // The reliable channels' records in the order the page sent them, across channels: each
  // channel has its own path into the association, so a record goes on another channel only
  // once the last channel's have been taken (a file's chunks must not pass its files.begin).
  std::deque<std::pair<uint8_t, std::vector<uint8_t>>> queue;
  size_t queued[kChannelCount] = {};
  int last_channel = -1;
  guint pump_retry = 0;
  GstOwned<GstElement> sctpenc;       // where the channels' paths meet, for what each has sent
  guint64 pushed[kChannelCount] = {};  // bytes handed to each reliable channel
  gint64 waiting_since = 0;
  std::vector<std::string> mids;

  Carrier() = default;
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;
  // Its timers go, a running carrier's channels close, and the pipeline stops before the
  // owners let go of their references.
  ~Carrier() {
    if (poll != 0) g_source_remove(poll);
    if (pump_retry != 0) g_source_remove(pump_retry);
    if (playing) {
      for (auto& dc : channels) {
        if (dc) gst_webrtc_data_channel_close(dc.get());
      }
    }
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
};

// What a signal of GStreamer needs to find its carrier again on the main loop.
struct CarrierSignals {
  WebrtcCarriers* host;
  uint32_t id;
  int channel;

  WebrtcCarriers::Carrier* carrier() const {
    const auto found = host->carriers_.find(id);
    return found == host->carriers_.end() ? nullptr : found->second.get();
  }
  void event(const json& e) const {
    if (auto* c = carrier()) {
      const std::string text = e.dump();
      append_frame(c->outgoing, kEventFrame, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      host->schedule_flush(*c);
    }
  }
};

namespace {

CarrierSignals* signals_for(WebrtcCarriers* host, uint32_t id, int channel) { return new CarrierSignals{host, id, channel}; }
void free_signals(gpointer data, GClosure*) { delete static_cast<CarrierSignals*>(data); }

template <typename F>
void connect(gpointer object, const char* signal, F callback, CarrierSignals* s) {
  g_signal_connect_data(object, signal, G_CALLBACK(callback), s, &free_signals, GConnectFlags(0));
}

void add_local_addresses(GstElement* webrtc) {
  // libnice leaves loopback out unless it is named; naming one address means naming them all.
  g_autoptr(GstWebRTCICE) ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  struct ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) return;
  const std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> list(first, &freeifaddrs);
  for (auto* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_UP)) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::string(host).find('%') != std::string::npos) continue;  // link-local with a scope
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", host, &added);
  }
}

std::string reject_text(const GstStructure* reply, const char* what) {
  g_autoptr(GError) error = nullptr;
  if (reply != nullptr && gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error != nullptr) {
    return std::string(what) + ": " + error->message;
  }
  return "";
}

// A promise that runs fn on the main loop with its reply once it is settled; a new reference.
GstPromise* promise_on_main(std::function<void(GstPromise*)> fn) {
  auto* holder = new std::function<void(GstPromise*)>(std::move(fn));
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* f = static_cast<std::function<void(GstPromise*)>*>(data);
        gst_promise_ref(promise);
        on_main([f, promise]() {
          (*f)(promise);
          gst_promise_unref(promise);
        });
      },
      holder, [](gpointer data) {
        // Freed on the main loop after it ran, so the queued call still finds it.
        auto* f = static_cast<std::function<void(GstPromise*)>*>(data);
        on_main([f]() { delete f; });
      });
}

// Emits one of webrtcbin's signals that take an argument and a promise. webrtcbin keeps its own
// reference while it works; ours goes when the call returns.
void emit_promised(GstElement* webrtc, const char* signal, gpointer argument, std::function<void(GstPromise*)> fn) {
  g_autoptr(GstPromise) promise = promise_on_main(std::move(fn));
  g_signal_emit_by_name(webrtc, signal, argument, promise);
}

std::string path_of(const char* local, const char* remote) {
  const std::string l = local != nullptr ? local : "", r = remote != nullptr ? remote : "";
  if (l == "relay" || r == "relay") return "relay";
  return !l.empty() && !r.empty() ? "direct" : "";
}

// The path of the candidate pair that the ICE agent selected for the session's one transport
// (the channels' SCTP runs over it): "direct", "relay", or "" before one is chosen.
std::string selected_path(GstElement* webrtc) {
  g_autoptr(GstWebRTCSCTPTransport) sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp == nullptr) return "";
  g_autoptr(GstWebRTCDTLSTransport) dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  if (dtls == nullptr) return "";
  g_autoptr(GstWebRTCICETransport) transport = nullptr;
  g_object_get(dtls, "transport", &transport, nullptr);
  if (transport == nullptr) return "";
  g_autoptr(GstWebRTCICE) ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr || !GST_IS_WEBRTC_NICE_TRANSPORT(transport)) return "";
  auto* stream = GST_WEBRTC_ICE_STREAM(GST_WEBRTC_NICE_TRANSPORT(transport)->stream);
  GstWebRTCICECandidateStats *local = nullptr, *remote = nullptr;
  if (stream == nullptr || !gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote)) return "";
  using Stats = std::unique_ptr<GstWebRTCICECandidateStats, void (*)(GstWebRTCICECandidateStats*)>;
  const Stats local_owned(local, &gst_webrtc_ice_candidate_stats_free), remote_owned(remote, &gst_webrtc_ice_candidate_stats_free);
  return path_of(local != nullptr ? local->type : nullptr, remote != nullptr ? remote->type : nullptr);
}

std::string sdp_text(GstWebRTCSessionDescription* desc) {
  if (desc == nullptr || desc->sdp == nullptr) return "";
  g_autofree gchar* text = gst_sdp_message_as_text(desc->sdp);
  return text != nullptr ? text : "";
}

}  // namespace

WebrtcCarriers::WebrtcCarriers(WindowShell& shell) : shell_(shell) { gst_init(nullptr, nullptr); }

WebrtcCarriers::~WebrtcCarriers() {
  while (!carriers_.empty()) close(carriers_.begin()->first);
}

namespace {

// The call's JSON arguments (none for a raw body); a refusal is answered when they are no JSON.
std::optional<json> arguments(PageCall& call) {
  if (call.raw) return json::object();
  try {
    return json::parse(call.args_json);
  } catch (const json::exception&) {
    call.reply.reject(call.command + ": arguments are no JSON");
    return std::nullopt;
  }
}

}  // namespace

WebrtcCarriers::Carrier* WebrtcCarriers::live(uint32_t id) {
  const auto found = carriers_.find(id);
  return found == carriers_.end() ? nullptr : found->second.get();
}

WebrtcCarriers::Carrier* WebrtcCarriers::find(const PageCall& call, const json& args) {
  if (!args.is_object() || !args.contains("id") || !args["id"].is_number_unsigned()) return nullptr;
  Carrier* c = live(args["id"].get<uint32_t>());
  return c != nullptr && c->window == call.window ? c : nullptr;
}

WebrtcCarriers::Carrier* WebrtcCarriers::named(PageCall& call, json& args) {
  auto parsed = arguments(call);
  if (!parsed) return nullptr;
  args = std::move(*parsed);
  Carrier* c = find(call, args);
  if (c == nullptr) call.reply.reject(call.command + ": no such carrier");
  return c;
}

bool WebrtcCarriers::handle(PageCall& call) {
  static const std::map<std::string_view, void (WebrtcCarriers::*)(PageCall&)> kCommands = {
      {"carrier_open", &WebrtcCarriers::open},           {"carrier_offer", &WebrtcCarriers::offer},
      {"carrier_answer", &WebrtcCarriers::answer},       {"carrier_candidate", &WebrtcCarriers::candidate},
      {"carrier_send", &WebrtcCarriers::send},           {"carrier_path", &WebrtcCarriers::path},
      {"carrier_close", &WebrtcCarriers::close_command},
  };
  const auto found = kCommands.find(call.command);
  if (found == kCommands.end()) return false;
  (this->*found->second)(call);
  return true;
}

void WebrtcCarriers::send(PageCall& call) {
  uint32_t id = 0;
  uint8_t channel = 0;
  if (!call.raw || !read_send_body(call.body, &id, &channel)) {
    call.reply.reject("carrier_send: a raw body is needed");
    return;
  }
  Carrier* c = live(id);
  if (c == nullptr || c->window != call.window) {
    call.reply.reject("carrier_send: no such carrier");
    return;
  }
  if (channel >= kChannelCount) {
    call.reply.reject("carrier_send: no such channel");
    return;
  }
  GstWebRTCDataChannel* dc = c->channels[channel].get();
  if (!c->opened[channel] || dc == nullptr) {
    // A move that finds no room is dropped; the others fail as on a closed channel.
    if (channel == kMv) call.reply.resolve("null");
    else call.reply.reject("channel_closed");
    return;
  }
  const uint8_t* record = call.body.data() + kSendHeader;
  const size_t size = call.body.size() - kSendHeader;
  if (channel == kMv) {
    // Moves and sound: sent now or dropped, never held.
    guint64 buffered = 0;
    g_object_get(dc, "buffered-amount", &buffered, nullptr);
    if (buffered <= kLowWater) {
      g_autoptr(GBytes) bytes = g_bytes_new(record, size);
      gst_webrtc_data_channel_send_data_full(dc, bytes, nullptr);
    }
    call.reply.resolve("null");
    return;
  }
  c->queue.emplace_back(channel, std::vector<uint8_t>(record, record + size));
  c->queued[channel] += size;
  c->sent_since_report[channel] = true;
  pump(*c);
  schedule_flush(*c);
  call.reply.resolve("null");
}

void WebrtcCarriers::offer(PageCall& call) {
  json args;
  Carrier* c = named(call, args);
  if (c == nullptr) return;
  const uint32_t id = c->id;
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  emit_promised(c->webrtc, "create-offer", nullptr, [this, id, reply](GstPromise* promise) {
    Carrier* c = live(id);
    const GstStructure* r = gst_promise_get_reply(promise);
    g_autoptr(GstWebRTCSessionDescription) offer = nullptr;
    if (c == nullptr || r == nullptr || !gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr)) {
      const std::string why = reject_text(r, "carrier_offer");
      reply->reject(why.empty() ? "carrier_offer: no offer" : why);
      return;
    }
    emit_promised(c->webrtc, "set-local-description", offer, [this, id, reply](GstPromise* p) {
      Carrier* c = live(id);
      const std::string why = reject_text(gst_promise_get_reply(p), "carrier_offer");
      if (c == nullptr || !why.empty()) {
        reply->reject(why.empty() ? "carrier_offer: closed" : why);
        return;
      }
      g_autoptr(GstWebRTCSessionDescription) local = nullptr;
      g_object_get(c->webrtc, "local-description", &local, nullptr);
      if (local != nullptr) {
        c->mids.clear();
        for (guint i = 0; i < gst_sdp_message_medias_len(local->sdp); ++i) {
          const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, i), "mid");
          c->mids.push_back(mid != nullptr ? mid : "");
        }
      }
      reply->resolve(json(sdp_text(local)).dump());
    });
  });
}

void WebrtcCarriers::answer(PageCall& call) {
  json args;
  Carrier* c = named(call, args);
  if (c == nullptr) return;
  if (!args.contains("sdp") || !args["sdp"].is_string()) {
    call.reply.reject("carrier_answer: an answer is needed");
    return;
  }
  g_autoptr(GstSDPMessage) sdp = nullptr;
  gst_sdp_message_new_from_text(args["sdp"].get<std::string>().c_str(), &sdp);
  if (sdp == nullptr || gst_sdp_message_medias_len(sdp) == 0) {
    call.reply.reject("carrier_answer: the answer does not parse");
    return;
  }
  // the description takes the message
  g_autoptr(GstWebRTCSessionDescription) answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, static_cast<GstSDPMessage*>(g_steal_pointer(&sdp)));
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  emit_promised(c->webrtc, "set-remote-description", answer, [reply](GstPromise* p) {
    const std::string why = reject_text(gst_promise_get_reply(p), "carrier_answer");
    if (why.empty()) reply->resolve("null");
    else reply->reject(why);
  });
}

void WebrtcCarriers::candidate(PageCall& call) {
  json args;
  Carrier* c = named(call, args);
  if (c == nullptr) return;
  if (!args.contains("candidate") || !args["candidate"].is_string()) {
    call.reply.reject("carrier_candidate: a candidate line is needed");
    return;
  }
  std::string line = args["candidate"].get<std::string>();
  if (line.rfind("a=", 0) == 0) line = line.substr(2);
  // An empty line is the end of the computer's candidates; there is nothing to add.
  if (!line.empty()) g_signal_emit_by_name(c->webrtc, "add-ice-candidate", 0u, line.c_str());
  call.reply.resolve("null");
}

void WebrtcCarriers::path(PageCall& call) {
  const auto args = arguments(call);
  if (!args) return;
  Carrier* c = find(call, *args);
  call.reply.resolve(json(c != nullptr ? selected_path(c->webrtc) : "").dump());
}

void WebrtcCarriers::close_command(PageCall& call) {
  const auto args = arguments(call);
  if (!args) return;
  // closing a carrier that is gone already is done
  if (Carrier* c = find(call, *args)) close(c->id);
  call.reply.resolve("null");
}

void WebrtcCarriers::open(PageCall& call) {
  const auto parsed = arguments(call);
  if (!parsed) return;
  const json& args = *parsed;
  if (!args.is_object() || !args.contains("data") || !args["data"].is_object() ||
      !args["data"].contains("__channel") || !args["data"]["__channel"].is_number_unsigned()) {
    call.reply.reject("carrier_open: a message channel is needed");
    return;
  }
  auto c = std::make_unique<Carrier>();
  c->id = next_id_++;
  c->window = call.window;
  c->page_channel = args["data"]["__channel"].get<uint64_t>();
  c->pipeline.reset(static_cast<GstElement*>(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  g_autoptr(GstElement) webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!c->pipeline || webrtc == nullptr) {
    call.reply.reject("carrier_open: no peer connection here (webrtcbin is missing)");
    return;
  }
  gst_object_ref_sink(webrtc);
  // the pipeline holds the element from here on
  gst_bin_add(GST_BIN(c->pipeline.get()), webrtc);
  c->webrtc = webrtc;
  g_object_set(c->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // Read by kind: a member of another kind counts as absent, and never ends the program.
  const auto text_member = [](const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (const auto relay_only = args.find("relayOnly"); relay_only != args.end() && *relay_only == true) {
    g_object_set(c->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }
  bool have_stun = false;
  if (args.contains("iceServers") && args["iceServers"].is_array()) {
    for (const auto& server : args["iceServers"]) {
      if (!server.is_object()) continue;
      std::vector<std::string> urls;
      if (server.contains("urls") && server["urls"].is_string()) urls.push_back(server["urls"]);
      if (server.contains("urls") && server["urls"].is_array()) {
        for (const auto& u : server["urls"]) {
          if (u.is_string()) urls.push_back(u);
        }
      }
      const std::string user = text_member(server, "username"), credential = text_member(server, "credential");
      for (const auto& url : urls) {
        if (const std::string s = stun_uri(url); !s.empty() && !have_stun) {
          g_object_set(c->webrtc, "stun-server", s.c_str(), nullptr);
          have_stun = true;
        } else if (const std::string t = turn_uri(url, user, credential); !t.empty()) {
          gboolean added = FALSE;
          g_signal_emit_by_name(c->webrtc, "add-turn-server", t.c_str(), &added);
        }
      }
    }
  }
  const uint32_t id = c->id;
  connect(c->webrtc, "on-ice-candidate", +[](GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* s = static_cast<CarrierSignals*>(data);
    on_main([host = s->host, id = s->id, mline, line = std::string(candidate != nullptr ? candidate : "")]() {
      CarrierSignals here{host, id, -1};
      auto* c = here.carrier();
      if (c == nullptr) return;
      if (line.empty()) return;
      const std::string mid = mline < c->mids.size() ? c->mids[mline] : std::to_string(mline);
      here.event({{"t", "candidate"}, {"candidate", line}, {"mid", mid}});
    });
  }, signals_for(this, id, -1));
  connect(c->webrtc, "notify::ice-gathering-state", +[](GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<CarrierSignals*>(data);
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    on_main([host = s->host, id = s->id]() {
      CarrierSignals here{host, id, -1};
      auto* c = here.carrier();
      if (c == nullptr || c->gathering_done) return;
      c->gathering_done = true;
      here.event({{"t", "candidate"}, {"end", true}});
    });
  }, signals_for(this, id, -1));
  connect(c->webrtc, "notify::connection-state", +[](GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<CarrierSignals*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    on_main([host = s->host, id = s->id, word = std::string(state_word(state))]() {
      CarrierSignals{host, id, -1}.event({{"t", "state"}, {"state", word}});
    });
  }, signals_for(this, id, -1));

  // The channels exist before the pipeline plays, or no candidates are gathered.
  gst_element_set_state(c->pipeline.get(), GST_STATE_READY);
  for (int ch = 0; ch < kChannelCount; ++ch) {
    g_autoptr(GstStructure) options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, ch != kMv, "negotiated",
                                                        G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, ch, nullptr);
    if (ch == kMv) gst_structure_set(options, "max-retransmits", G_TYPE_INT, 0, nullptr);
    GstWebRTCDataChannel* dc = nullptr;
    g_signal_emit_by_name(c->webrtc, "create-data-channel", kLabels[ch], options, &dc);
    if (dc == nullptr) {
      call.reply.reject("carrier_open: the channels could not be made");
      return;
    }
    c->channels[ch].reset(dc);
    connect(dc, "on-open", +[](GstWebRTCDataChannel*, gpointer data) {
      auto* s = static_cast<CarrierSignals*>(data);
      on_main([host = s->host, id = s->id, ch = s->channel]() {
        CarrierSignals here{host, id, ch};
        auto* c = here.carrier();
        if (c == nullptr || c->opened[ch]) return;
        c->opened[ch] = true;
        if (++c->open_count == kChannelCount) here.event({{"t", "open"}});
      });
    }, signals_for(this, id, ch));
    connect(dc, "on-close", +[](GstWebRTCDataChannel*, gpointer data) {
      auto* s = static_cast<CarrierSignals*>(data);
      on_main([host = s->host, id = s->id, ch = s->channel]() {
        CarrierSignals here{host, id, ch};
        auto* c = here.carrier();
        if (c == nullptr) return;
        c->opened[ch] = false;
        here.event({{"t", "state"}, {"state", "closed"}});
      });
    }, signals_for(this, id, ch));
    connect(dc, "on-message-data", +[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
      auto* s = static_cast<CarrierSignals*>(data);
      gsize size = 0;
      const auto* p = static_cast<const uint8_t*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
      on_main([host = s->host, id = s->id, ch = s->channel, record = std::vector<uint8_t>(p, p + size)]() {
        CarrierSignals here{host, id, ch};
        if (auto* c = here.carrier()) {
          append_frame(c->outgoing, static_cast<uint8_t>(ch), record.data(), record.size());
          host->schedule_flush(*c);
        }
      });
    }, signals_for(this, id, ch));
    connect(dc, "on-message-string", +[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
      auto* s = static_cast<CarrierSignals*>(data);
      std::string t = text != nullptr ? text : "";
      on_main([host = s->host, id = s->id, ch = s->channel, t]() {
        CarrierSignals here{host, id, ch};
        if (auto* c = here.carrier()) {
          append_frame(c->outgoing, static_cast<uint8_t>(ch), reinterpret_cast<const uint8_t*>(t.data()), t.size());
          host->schedule_flush(*c);
        }
      });
    }, signals_for(this, id, ch));
  }
  add_local_addresses(c->webrtc);
  if (gst_element_set_state(c->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    call.reply.reject("carrier_open: the peer connection did not start");
    return;
  }
  c->playing = true;
  carriers_.emplace(id, std::move(c));
  call.reply.resolve(std::to_string(id));
}

namespace {

// A new reference to the association's encoder inside webrtcbin, or null.
GstElement* find_sctpenc(GstElement* webrtc) {
  g_autoptr(GstIterator) it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  g_auto(GValue) item = G_VALUE_INIT;
  GstElement* found = nullptr;
  while (found == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f != nullptr && std::string(GST_OBJECT_NAME(f)) == "sctpenc") found = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&item);
  }
  return found;
}

constexpr gint64 kSwitchWaitUs = 250 * 1000;

}  // namespace

// Whether the association has taken every byte handed to that channel. A record on another
// channel waits for it: each channel's path into the association runs on a thread of its own.
bool WebrtcCarriers::all_sent(Carrier& c, int channel) {
  if (!c.sctpenc) c.sctpenc.reset(find_sctpenc(c.webrtc));
  if (!c.sctpenc) return true;
  guint64 sent = 0;
  g_signal_emit_by_name(c.sctpenc.get(), "bytes-sent", static_cast<guint>(channel), &sent);
  if (sent >= c.pushed[channel]) return true;
  // Never stall a session on this: after a while the record goes as it would have.
  const gint64 now = g_get_monotonic_time();
  if (c.waiting_since == 0) c.waiting_since = now;
  return now - c.waiting_since > kSwitchWaitUs;
}

void WebrtcCarriers::pump(Carrier& c) {
  while (!c.queue.empty()) {
    auto& [channel, record] = c.queue.front();
    if (c.last_channel >= 0 && c.last_channel != channel && !all_sent(c, c.last_channel)) {
      if (c.pump_retry == 0) {
          c.pump_retry = g_timeout_add_full(
              G_PRIORITY_DEFAULT, 1,
              [](gpointer data) -> gboolean {
                auto* s = static_cast<CarrierSignals*>(data);
                if (auto* c = s->carrier()) {
                  c->pump_retry = 0;
                  s->host->pump(*c);
                  s->host->schedule_flush(*c);
                }
                return G_SOURCE_REMOVE;
              },
            new CarrierSignals{this, c.id, -1}, [](gpointer data) { delete static_cast<CarrierSignals*>(data); });
      }
      return;
    }
    GstWebRTCDataChannel* dc = c.channels[channel].get();
    bool ok = c.opened[channel] && dc != nullptr;
    if (ok) {
      g_autoptr(GBytes) bytes = g_bytes_new(record.data(), record.size());
      ok = gst_webrtc_data_channel_send_data_full(dc, bytes, nullptr);
    }
    c.queued[channel] -= record.size();
    if (ok) c.pushed[channel] += record.size();
    c.last_channel = channel;
    c.waiting_since = 0;
    c.queue.pop_front();
    if (!ok) {
      // A reliable record that cannot go out ends the session, as a failed send does.
      CarrierSignals{this, c.id, -1}.event({{"t", "state"}, {"state", "failed"}});
      c.queue.clear();
      for (auto& q : c.queued) q = 0;
      return;
    }
  }
}

void WebrtcCarriers::schedule_flush(Carrier& c) {
  if (c.flush_queued) return;
  c.flush_queued = true;
  // Once the loop is idle: what came meanwhile goes to the page as one message, in order.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<CarrierSignals*>(data);
        if (auto* c = s->carrier()) {
          c->flush_queued = false;
          s->host->report_buffered(*c, false);
          s->host->flush(*c);
        }
        return G_SOURCE_REMOVE;
      },
      new CarrierSignals{this, c.id, -1}, [](gpointer data) { delete static_cast<CarrierSignals*>(data); });
}

void WebrtcCarriers::flush(Carrier& c) {
  if (c.outgoing.empty()) return;
  shell_.post_to_channel(c.window, c.page_channel, std::move(c.outgoing));
  c.outgoing.clear();
}

// The page counts what it handed over; the native side tells it what it still holds, whenever
// that changed or a send went out, and keeps polling while anything is held.
void WebrtcCarriers::report_buffered(Carrier& c, bool all) {
  bool held = false;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    if (ch == kMv || !c.channels[ch]) continue;
    guint64 amount = 0;
    g_object_get(c.channels[ch].get(), "buffered-amount", &amount, nullptr);
    amount += c.queued[ch];
    if (all || c.sent_since_report[ch] || amount != c.reported[ch]) {
      c.reported[ch] = amount;
      c.sent_since_report[ch] = false;
      const std::string text = json{{"t", "buffered"}, {"channel", ch}, {"amount", amount}}.dump();
      append_frame(c.outgoing, kEventFrame, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    held = held || amount > 0;
  }
  if (held && c.poll == 0) {
    auto* s = new CarrierSignals{this, c.id, -1};
    c.poll = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPollMs,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<CarrierSignals*>(data);
          auto* c = s->carrier();
          if (c == nullptr) return G_SOURCE_REMOVE;
          c->poll = 0;
          s->host->report_buffered(*c, false);
          s->host->flush(*c);
          return G_SOURCE_REMOVE;
        },
        s, [](gpointer data) { delete static_cast<CarrierSignals*>(data); });
  }
}

void WebrtcCarriers::close(uint32_t id) {
  const auto found = carriers_.find(id);
  if (found == carriers_.end()) return;
  // out of the map first: what the pipeline says while it stops finds no carrier
  std::unique_ptr<Carrier> c = std::move(found->second);
  carriers_.erase(found);
}

void WebrtcCarriers::page_gone(std::string_view window) {
  std::vector<uint32_t> ids;
  for (const auto& [id, c] : carriers_) {
    if (c->window == window) ids.push_back(id);
  }
  for (uint32_t id : ids) close(id);
}

}  // namespace norvo
