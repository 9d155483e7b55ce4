#pragma once
// The video screens: add, edit, display and remove a video, found by its
// title through video.idx.  Every change is written to video.dat when the
// form's field loop ends, however it ends.
#include <array>

#include "storage/record.h"

inline constexpr int VIDEO_LEN = 60;
using video_rec = std::array<u8, VIDEO_LEN>;

// Offsets in video_rec (see video.cpp for the layout).
inline constexpr int V_TITLE = 8;
inline constexpr int V_RELEASE_DATE = 28;
inline constexpr int V_RENTAL_CHARGE = 30;
inline constexpr int V_COPIES_IN_STOCK = 38;
inline constexpr int V_COPIES = 39;
inline constexpr int V_CATEGORY = 40;
inline constexpr int TEXT_LEN = 20;

extern video_rec video_buf;
extern recpos video_pos;
extern const video_rec video_template;

void show_video();
void edit_video_fields();
void add_video();
void edit_video();
void display_video();
void remove_video();
