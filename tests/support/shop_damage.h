#pragma once
// Damage done to the sample shop (build_sample_shop) behind the storage
// code's back, by patching bytes of its files in the current directory:
// one case for each kind of fault the checker knows.
#include <functional>
#include <vector>

struct damage_case {
  const char* what;
  std::function<void()> apply;
  const char* expect;  // part of one fault the checker reports
};

std::vector<damage_case> sample_shop_damage();
