/*
 * Builds the one-line count summary from a check's counts. The duplicate-key part appears only
 * when some duplicate is counted.
 */
#include "admin/view/check_summary.h"

std::string check_summary(const check_result& r) {
  const check_counts& c = r.counts;
  std::string s = "videos " + std::to_string(c.videos) + ", customers " + std::to_string(c.customers) +
                  ", transactions " + std::to_string(c.transactions) + " (" + std::to_string(c.left_behind) +
                  " left behind)";
  // Video and customer duplicates are summed into one number, as are the free video and customer
  // index nodes below.
  if (c.duplicate_videos + c.duplicate_customers > 0)
    s += ", duplicate keys kept out of the indexes " + std::to_string(c.duplicate_videos + c.duplicate_customers);
  s += "; free records " + std::to_string(c.free_videos) + " videos, " + std::to_string(c.free_customers) +
       " customers, " + std::to_string(c.free_transactions) + " transactions; free index nodes " +
       std::to_string(c.free_video_nodes + c.free_customer_nodes) + "; index heights video " +
       std::to_string(c.video_index_height) + ", customer " + std::to_string(c.customer_index_height);
  return s;
}
