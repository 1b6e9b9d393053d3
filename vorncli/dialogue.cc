/*
 * Runs the prompts that come before a login and collects the answers in a DialogueResult. The code
 * word is read byte by byte from the descriptor, so the password prompts that follow on the same
 * input find their bytes untaken. proceed turns true only once a password is in hand, which on a
 * first run means typed twice alike.
 */
#include "vorncli/dialogue.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tovellib/log.h"

namespace vorncli {
namespace {

using tovel::Fail;

}  // namespace

void printText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string readCodeWord() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is no end of input: the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  constexpr std::string_view kBlanks = " \t\r\v\f";
  // For "  ab12 x" start is 2 and end is 6, so the four characters "ab12" are returned.
  size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string::npos) return "";
  size_t end = line.find_first_of(kBlanks, start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

namespace {

std::string readPasswordOrDie(const char* prompt) {
  auto pw = readRawPassword(prompt);
  // pw is dereferenced below, so this must not return.
  if (!pw) VFATAL("{}", pw.error().msg);
  printText("\n");
  return std::move(*pw);
}

}  // namespace

DialogueResult firstRunDialogue(const std::string& keyPath) {
  printText(fmt::format("密钥文件 '{}' 不存在，需要去网站上复制代码并按照提示生成密钥文件！\n", keyPath));
  printText("提示: 1.网站上注册帐号登录，2.申请代码，3.复制代码并生成密钥\n");
  printText("\n------------------\n");
  printText("生成密钥并登录\n");
  printText("输入代码:");
  DialogueResult result;
  result.code = readCodeWord();
  std::string first = readPasswordOrDie("输入密码:");
  std::string second = readPasswordOrDie("确认密码:");
  bool same = first == second;
  std::fill(second.begin(), second.end(), '\0');
  if (!same) {
    std::fill(first.begin(), first.end(), '\0');
    printText("两次密码输入不一致！\n");
    // After a mismatch proceed is still false and password empty, though code is already filled
    // in.
    return result;
  }
  result.password = std::move(first);
  result.proceed = true;
  return result;
}

DialogueResult unlockDialogue() {
  printText("读取密钥并登录\n");
  DialogueResult result;
  result.password = readPasswordOrDie("输入密码:");
  result.proceed = true;
  return result;
}

}  // namespace vorncli
