// A speech home, a models folder and a temporary folder of the test's own, and a stand-in Python
// interpreter (a Node program) that plays every part the speech runtime asks of Python: the
// version check, "venv --clear" (which copies the stand-in into the new environment), pip (which
// marks the environment as provisioned), the import check, the model download (which fills the
// model folder) and the persistent worker. The worker answers a recording by its content:
// "say:{text}" gives that text, "hang" gives no answer, "garbage" gives a line that is not JSON,
// "unclear" gives the worker's refusal, and "exit" ends the worker. Every request and step is
// appended to log(), one line each.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_program.h"
#include "support/files.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::whisper::test {

inline constexpr const char* kFakePython = R"JS(
const fs = require('fs');
const path = require('path');
const args = process.argv.slice(2);
const self = process.argv[1];
const env = path.dirname(path.dirname(self));
const log = (line) => fs.appendFileSync(process.env.FAKE_PYTHON_LOG, line + '\n');

if (args[0] === '--version') {
  process.stdout.write('Python 3.11.0\n');
} else if (args[0] === '-m' && args[1] === 'venv') {
  log('venv ' + args.slice(2).join(' '));
  fs.rmSync(args[3], { recursive: true, force: true });
  fs.mkdirSync(path.join(args[3], 'bin'), { recursive: true });
  fs.copyFileSync(self, path.join(args[3], 'bin', 'python'));
  fs.chmodSync(path.join(args[3], 'bin', 'python'), 0o755);
} else if (args[0] === '-m' && args[1] === 'pip') {
  log('pip ' + args.slice(2).join(' '));
  if (process.env.FAKE_PIP_FAILS) {
    process.stderr.write('  ERROR: no matching distribution  \n');
    process.exit(1);
  }
  fs.writeFileSync(path.join(env, 'provisioned'), '');
} else if (args[0] === '-c' && args[1].startsWith('import ')) {
  process.exit(fs.existsSync(path.join(env, 'provisioned')) ? 0 : 1);
} else if (args[0] === '-c' && args[1].includes('snapshot_download')) {
  log('download ' + args[2] + ' ' + args[3]);
  if (process.env.FAKE_DOWNLOAD_FAILS) {
    process.stderr.write('\n  ' + 'x'.repeat(70000) + '\n');
    process.exit(1);
  }
  fs.writeFileSync(path.join(args[3], 'config.json'), '{"n_mels": 80}');
  fs.writeFileSync(path.join(args[3], 'weights.safetensors'), 'w'.repeat(1000));
} else if (args[0] === '-u' && args[1] === '-c' && args[2].includes('mlx_whisper')) {
  let pending = '';
  process.stdin.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      log('request ' + line);
      const request = JSON.parse(line);
      if (request.action === 'warm') {
        process.stdout.write(JSON.stringify({ ready: true }) + '\n');
        continue;
      }
      const audio = fs.readFileSync(request.audio_path, 'utf8');
      if (audio === 'hang') continue;
      if (audio === 'exit') process.exit(3);
      if (audio === 'garbage') process.stdout.write('  <html>' + 'g'.repeat(400) + '  \n');
      else if (audio === 'unclear') process.stdout.write(JSON.stringify({ error: "I couldn't understand that recording. Please try again." }) + '\n');
      else if (audio.startsWith('say:')) process.stdout.write(JSON.stringify({ text: audio.slice(4) }) + '\n');
      else process.stdout.write(JSON.stringify({ error: 'mlx_whisper: cannot decode' }) + '\n');
    }
  });
} else {
  process.stderr.write('unexpected arguments ' + JSON.stringify(args) + '\n');
  process.exit(2);
}
)JS";

class SpeechTest : public ::testing::Test {
 protected:
  SpeechTest() {
    std::filesystem::create_directories(dir_ / "bin");
    bootstrap_ = orvex::test::write_fake_program(dir_ / "bin", "python3", kFakePython, orvex::test::ScriptKind::node);
    env_.set("ORVEX_WHISPER_HOME", (dir_ / "whisper").string());
    env_.set("ORVEX_WHISPER_MODELS_DIR", (dir_ / "models").string());
    env_.set("ORVEX_WHISPER_BOOTSTRAP_PYTHON", bootstrap_.string());
    env_.set("FAKE_PYTHON_LOG", (dir_ / "python.log").string());
    env_.set("TMPDIR", (dir_ / "tmp").string());
    env_.unset("FAKE_PIP_FAILS");
    env_.unset("FAKE_DOWNLOAD_FAILS");
    std::filesystem::create_directories(dir_ / "tmp");
  }

  std::filesystem::path models() const { return dir_ / "models"; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }
  std::filesystem::path file(const std::string& name, const std::string& content) {
    orvex::test::spit(dir_ / name, content);
    return dir_ / name;
  }

  /// The lines the stand-in interpreter logged that start with `prefix`.
  std::vector<std::string> log(const std::string& prefix = "") const {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "python.log", ec)) return lines;
    std::string text = orvex::test::slurp(dir_ / "python.log");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  /// A model folder filled by hand (weights and config, no marker), selected when asked.
  void install_by_hand(const std::string& id) {
    orvex::test::spit(models() / id / "config.json", "{}");
    orvex::test::spit(models() / id / "weights.safetensors", "w");
  }

  orvex::test::TempDir dir_;
  orvex::test::ScopedEnv env_;
  std::filesystem::path bootstrap_;
};

}  // namespace orvex::whisper::test
