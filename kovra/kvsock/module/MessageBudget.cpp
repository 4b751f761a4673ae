#include "kovra/kvsock/module/MessageBudget.h"

#include "qx/kel/osdep/INIFileManager.h"

std::shared_ptr<MessageBudget> MessageBudget::Make() { return std::make_shared<MessageBudget>(ReadMaxMessage()); }

uint32_t MessageBudget::ReadMaxMessage() {
  qx::kel::osdep::INIFileManager config(qx::kel::osdep::GetIniFilePath(), "kovra");
  qx::kel::NarrowString text;
  if (!config.readString(config.section(), "MaxMessageSize", text)) return k_DEFAULT_MAX_MESSAGE;
  char const* c = text.c_str();
  while (*c == ' ' || *c == '\t') ++c;
  uint64_t value = 0;
  bool digits = false;
  for (; *c >= '0' && *c <= '9'; ++c) {
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > 0xFFFFFFFFu) return k_DEFAULT_MAX_MESSAGE;
    digits = true;
  }
  while (*c == ' ' || *c == '\t') ++c;
  if (!digits || *c != 0 || value == 0) return k_DEFAULT_MAX_MESSAGE;
  return static_cast<uint32_t>(value);
}

bool MessageBudget::Take(uint64_t bytes) {
  uint64_t held = held_.load(std::memory_order_acquire);
  do {
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel));
  return true;
}
