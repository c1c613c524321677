// Voice calls through the stand-in relay and viewer, with the host's audio on a PulseAudio server of
// the test's own: a null sink `spk` as the default output and, unless the PC has no microphone, a
// pipe source `mic` as the default microphone. Frequencies are checked with numpy, playback with
// parec on the sink's monitor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <thread>

#include "base/log.hpp"
#include "host_loop.hpp"
#include "host_loop_support.hpp"
#include "host_services.hpp"
#include "peers/relay.hpp"
#include "peers/viewer.hpp"
#include "sound/audio_device.hpp"
#include "support.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "texts.hpp"

namespace qx_host::test {
namespace {

using Strings = std::vector<std::string>;
constexpr milliseconds LONG_WAIT = 20s;  // a guard, not a timing
constexpr int RATE = 24'000;

enum class Devices {
  None,
  Speakers,  // the server makes the speakers' monitor its default source
  SpeakersAndMicrophone,
};

// A PulseAudio server in a folder of its own, ended by its pid.
class PulseServer {
 public:
  explicit PulseServer(Devices devices) {
    std::string script = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket().string() + "\n";
    if (devices != Devices::None) {
      script += "load-module module-null-sink sink_name=spk rate=24000 channels=1\nset-default-sink spk\n";
    }
    if (devices == Devices::SpeakersAndMicrophone) {
      script += "load-module module-pipe-source source_name=mic file=" + (dir_ / "mic.fifo").string() +
                " format=s16le rate=24000 channels=1\nset-default-source mic\n";
    }
    vtest::write_file(dir_ / "server.pa", script);
    server_.emplace(Strings{"env", "XDG_RUNTIME_DIR=" + dir_.path().string(), "HOME=" + dir_.path().string(),
                            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "-F",
                            (dir_ / "server.pa").string()});
    ready_ = vtest::eventually([&] { return tool({"pactl", "info"}).exit_code == 0; }, LONG_WAIT);
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:" + socket().string(); }
  std::filesystem::path fifo() const { return dir_ / "mic.fifo"; }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }
  Strings with_server(Strings argv) const {
    argv.insert(argv.begin(), {"env", "PULSE_SERVER=" + address()});
    return argv;
  }
  vtest::ProcessOutput tool(Strings argv) const { return vtest::run_process(with_server(std::move(argv))); }

 private:
  std::filesystem::path socket() const { return dir_ / "native"; }
  vtest::TempDir dir_;
  std::optional<vtest::Child> server_;
  bool ready_ = false;
};

// `seconds` of a sine at `hz`, s16le mono.
std::string tone(double hz, double seconds) {
  const int n = static_cast<int>(seconds * RATE);
  std::string pcm(std::size_t(n) * 2, '\0');
  for (int i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(12'000 * std::sin(2 * M_PI * hz * i / RATE));
    pcm[2 * i] = static_cast<char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return pcm;
}

bool loud(std::span<const std::uint8_t> pcm) {
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(pcm[i] | pcm[i + 1] << 8);
    if (std::abs(v) > 3'000) return true;
  }
  return false;
}

// The strongest frequency of a raw s16le mono file, by numpy's FFT over its loud part.
double peak_hz(const std::filesystem::path& raw) {
  const auto out = vtest::run_python(
      "import sys, numpy as np\n"
      "x = np.fromfile(sys.argv[1], dtype='<i2').astype(float)\n"
      "loud = np.nonzero(np.abs(x) > 3000)[0]\n"
      "x = x[loud[0]:loud[-1]] if len(loud) > 1 else x\n"
      "f = np.abs(np.fft.rfft(x * np.hanning(len(x))))\n"
      "print(np.argmax(f) * 24000.0 / len(x))\n",
      {raw.string()});
  if (out.exit_code != 0 || out.out.empty()) {
    ADD_FAILURE() << out.err;
    return 0;
  }
  return std::stod(out.out);
}

class VoiceCalls : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{2, "voice-e2e", {}}};
  rt::CancellationToken token;
  std::unique_ptr<peers::Relay> relay = stand_in_relay();
  std::shared_ptr<HostShared> shared;
  std::optional<std::future<std::optional<std::monostate>>> loop;
  std::optional<peers::ViewerRequest> kim;

  // The host with `audio`, and a viewer with a bridged session.
  void start(std::shared_ptr<sound::AudioBackend> audio) {
    shared = new_host_shared(Config{relay->address(), relay->fingerprint()}, mode::Attended{}, nullptr, [] {});
    auto& services = *shared->services;
    services.relay = fast_timings();
    services.relay.connect = 5s;
    services.relay.write = 5s;
    services.audio = std::move(audio);
    loop.emplace(start_on(runtime, run_host_loop(shared, token, runtime.handle(), stand_in_loop_options())));

    std::string number;
    ASSERT_TRUE(vtest::eventually(
        [&] {
          for (const auto& h : relay->hosts()) {
            if (h.online) number = h.number;
          }
          return !number.empty();
        },
        LONG_WAIT));
    auto request =
        peers::ViewerRequest::connect({relay->address(), relay->fingerprint()}, peers::target::Number{number}, "Kim");
    ASSERT_TRUE(request) << request.error().text;
    kim.emplace(std::move(*request));
    ASSERT_TRUE(prompt_is(RequestKind::Connect));
    shared->answer_consent(true);
    ASSERT_TRUE(kim->wait_for<peers::event::Bridged>(LONG_WAIT));
  }
  bool prompt_is(RequestKind kind) {
    return vtest::eventually([&] { return shared->ui_snapshot().prompt == Prompt{kind, "Kim"}; }, LONG_WAIT);
  }
  // Asks for `mode`, the customer agreeing to a call.
  void ask_sound(proto::VoiceMode mode) {
    ASSERT_TRUE(kim->sound(mode));
    if (mode != proto::VoiceMode::Call) return;
    ASSERT_TRUE(prompt_is(RequestKind::Call));
    shared->answer_consent(true);
  }
  // The viewer's audio until `bytes` have arrived, every list one chunk.
  std::string receive(std::size_t bytes, std::optional<std::chrono::steady_clock::time_point>* first_loud = nullptr) {
    std::string audio;
    while (audio.size() < bytes) {
      auto chunk = kim->next_voice(LONG_WAIT);
      if (!chunk) {
        ADD_FAILURE() << "no audio after " << audio.size() << " bytes";
        break;
      }
      EXPECT_EQ(chunk->size(), 960u);
      if (first_loud && !*first_loud && loud(*chunk)) *first_loud = std::chrono::steady_clock::now();
      audio.append(chunk->begin(), chunk->end());
    }
    return audio;
  }

  ~VoiceCalls() override {
    token.cancel();
    if (loop) (void)loop->wait_for(LONG_WAIT);
    runtime.shutdown(0ms);
  }
};

TEST_F(VoiceCalls, ACallCarriesTheMicrophoneOutAndPlaysTheViewer) {
  PulseServer pa(Devices::SpeakersAndMicrophone);
  ASSERT_TRUE(pa.ready());
  start(sound::pulse_audio_backend(pa.address()));
  ask_sound(proto::VoiceMode::Call);
  ASSERT_TRUE(kim->wait_for<peers::event::VoiceOpened>(LONG_WAIT));
  EXPECT_EQ(shared->ui_snapshot().voice, proto::VoiceMode::Call);

  // A 1 kHz tone into the microphone, paced as a microphone would.
  std::optional<std::chrono::steady_clock::time_point> onset;
  std::atomic<bool> writing = true;
  std::thread microphone([&] {
    const int fd = ::open(pa.fifo().c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string pcm = tone(1000, 3);
    for (std::size_t at = 0; at < pcm.size() && writing; at += 960) {
      if (at == 0) onset = std::chrono::steady_clock::now();
      if (::write(fd, pcm.data() + at, 960) != 960) break;
      std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
  });
  std::optional<std::chrono::steady_clock::time_point> first_loud;
  std::string heard = receive(960 * 100, &first_loud);
  writing = false;
  microphone.join();
  vtest::write_file(pa.file("heard.raw"), heard);
  EXPECT_NEAR(peak_hz(pa.file("heard.raw")), 1000, 25);
  if (onset && first_loud) {
    std::cout << "microphone to viewer: " << std::chrono::duration_cast<milliseconds>(*first_loud - *onset).count()
              << " ms\n";
  }

  // The viewer's 440 Hz tone comes out of the sink.
  vtest::Child recorder(pa.with_server({"sh", "-c",
                                        "exec parec --latency-msec=20 -d spk.monitor --format=s16le --rate=24000 "
                                        "--channels=1 --raw > " +
                                            pa.file("played.raw").string()}));
  std::this_thread::sleep_for(300ms);  // the recorder's stream is up before the tone starts
  const std::string voice = tone(440, 2);
  for (std::size_t at = 0; at < voice.size(); at += 960) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(voice.data() + at);
    ASSERT_TRUE(kim->send_voice(std::span<const std::uint8_t>(p, 960)));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  recorder.terminate();
  (void)recorder.finish(LONG_WAIT);
  EXPECT_NEAR(peak_hz(pa.file("played.raw")), 440, 25);
}

// On a PC with speakers and no microphone: listening takes what the speakers' monitor records.
TEST_F(VoiceCalls, ListeningCarriesWhatThePcPlaysAndAnOversizedFrameEndsItQuietly) {
  base::log::ScopedCapture log(base::log::Level::Warn);
  PulseServer pa(Devices::Speakers);
  ASSERT_TRUE(pa.ready());
  start(sound::pulse_audio_backend(pa.address()));
  ask_sound(proto::VoiceMode::Listen);
  ASSERT_TRUE(kim->wait_for<peers::event::VoiceOpened>(LONG_WAIT));

  vtest::write_file(pa.file("tone.raw"), tone(660, 3));
  vtest::Child player(pa.with_server({"sh", "-c",
                                      "exec pacat --latency-msec=40 -d spk --format=s16le --rate=24000 --channels=1 "
                                      "--raw < " +
                                          pa.file("tone.raw").string()}));
  std::string heard;
  for (int i = 0; i < 200 && !loud(std::span(reinterpret_cast<const std::uint8_t*>(heard.data()), heard.size())); ++i) {
    heard = receive(960 * 10);
  }
  heard += receive(960 * 50);
  vtest::write_file(pa.file("heard.raw"), heard);
  EXPECT_NEAR(peak_hz(pa.file("heard.raw")), 660, 25);

  // A list that fills the 4096-byte payload is taken; one byte more ends the session, with nothing said.
  ASSERT_TRUE(kim->send_voice(std::vector<std::uint8_t>(4'093, 0)));
  ASSERT_TRUE(kim->send_voice(std::vector<std::uint8_t>(4'095, 0)));
  ASSERT_TRUE(vtest::eventually([&] { return !shared->ui_snapshot().voice; }, LONG_WAIT));
  for (;;) {
    auto ev = kim->next_event(2s);
    if (!ev) break;
    EXPECT_FALSE(std::holds_alternative<peers::event::Notice>(*ev));
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("소리"), std::string::npos) << line.message;
}

// The stand-in viewer as a program: listening, it writes what the PC plays to a WAV file.
TEST_F(VoiceCalls, TheViewerProgramRecordsWhatItHearsToAWavFile) {
  PulseServer pa(Devices::SpeakersAndMicrophone);
  ASSERT_TRUE(pa.ready());
  start(sound::pulse_audio_backend(pa.address()));
  std::string number;
  for (const auto& h : relay->hosts()) {
    if (h.online) number = h.number;
  }
  vtest::write_file(pa.file("tone.raw"), tone(880, 8));
  vtest::Child player(pa.with_server({"sh", "-c",
                                      "exec pacat --latency-msec=40 -d spk --format=s16le --rate=24000 --channels=1 "
                                      "--raw < " +
                                          pa.file("tone.raw").string()}));
  vtest::Child viewer({VIEWER_PROGRAM, "--relay", relay->address(), "--fingerprint", relay->fingerprint(), "--number",
                       number, "--name", "Lee", "voice", "listen", "--seconds", "3", "--record",
                       pa.file("heard.wav").string()});
  ASSERT_TRUE(vtest::eventually([&] { return shared->ui_snapshot().prompt == Prompt{RequestKind::Connect, "Lee"}; },
                                LONG_WAIT));
  shared->answer_consent(true);
  (void)viewer.finish(LONG_WAIT);
  EXPECT_EQ(viewer.exit_code(), 0);
  const auto checked = vtest::run_python(
      "import sys, wave, numpy as np\n"
      "w = wave.open(sys.argv[1])\n"
      "assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 24000)\n"
      "x = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(float)\n"
      "assert len(x) > 24000, len(x)\n"
      "f = np.abs(np.fft.rfft(x))\n"
      "print(round(np.argmax(f) * 24000.0 / len(x)))\n",
      {pa.file("heard.wav").string()});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NEAR(std::stod(checked.out), 880, 25);
}

// A sink's monitor is no microphone: it would send the PC's own sound, the viewer's voice among it.
TEST_F(VoiceCalls, WithoutAServerOrADeviceTheViewerIsToldThenDenied) {
  PulseServer bare(Devices::None);
  ASSERT_TRUE(bare.ready());
  PulseServer speakers(Devices::Speakers);
  ASSERT_TRUE(speakers.ready());
  ASSERT_EQ(speakers.tool({"pactl", "get-default-source"}).out, "spk.monitor\n");
  start(sound::null_audio_backend());
  struct Case {
    std::string server;  // empty: none there at all
    proto::VoiceMode mode;
    std::string_view notice;
    std::string logged = "소리를 듣지 못함: ";
  };
  const std::vector<Case> cases{
      {"", proto::VoiceMode::Call, texts::NO_MICROPHONE},
      {"", proto::VoiceMode::Listen, texts::NO_SOUND_OUTPUT},
      {bare.address(), proto::VoiceMode::Call, texts::NO_MICROPHONE},
      {bare.address(), proto::VoiceMode::Listen, texts::NO_SOUND_OUTPUT},
      {speakers.address(), proto::VoiceMode::Call, texts::NO_MICROPHONE,
       "소리를 듣지 못함: No such entity (pa error 5): \"spk.monitor\" is a sink's monitor"},
  };
  vtest::TempDir nowhere;
  for (const auto& c : cases) {
    base::log::ScopedCapture log(base::log::Level::Warn);
    shared->services->audio =
        sound::pulse_audio_backend(c.server.empty() ? "unix:" + (nowhere / "native").string() : c.server);
    ask_sound(c.mode);
    // The host closes the voice connection before the Notice and the Deny go out on its control
    // connection, so the relay's VoiceEnded may come first.
    Strings expected{std::string(c.notice)};
    if (c.mode == proto::VoiceMode::Call) expected.insert(expected.begin(), std::string(texts::CALL_ASKED));
    Strings seen;
    bool ended = false;
    while (!ended || seen.size() < expected.size()) {
      auto ev = kim->next_event(LONG_WAIT);
      ASSERT_TRUE(ev) << c.server;
      if (auto* n = std::get_if<peers::event::Notice>(&*ev)) seen.push_back(n->text);
      if (std::holds_alternative<peers::event::VoiceEnded>(*ev)) ended = true;
    }
    EXPECT_EQ(seen, expected) << c.server;
    EXPECT_TRUE(vtest::eventually([&] { return !shared->ui_snapshot().voice; }, LONG_WAIT));
    EXPECT_TRUE(vtest::eventually([&] { return log.contains(c.logged); }, LONG_WAIT)) << c.server;
  }
}

}  // namespace
}  // namespace qx_host::test
