/*
 * Menu tables for run_menu. Each table ends with an all-null item, and each item here either opens
 * a submenu or runs an action, never both.
 */
#include "shell/menus.h"

#include "screens/customer.h"
#include "screens/transaction.h"
#include "screens/video.h"

const menu_item video_menu[] = {
    {"Add a Video", nullptr, add_video},
    {"Edit a Video", nullptr, edit_video},
    {"Display a Video", nullptr, display_video},
    {"Remove a Video", nullptr, remove_video},
    {nullptr, nullptr, nullptr},
};

const menu_item customer_menu[] = {
    {"Add a Customer", nullptr, add_customer},
    {"Edit a Customer", nullptr, edit_customer},
    {"Display a Customer", nullptr, display_customer},
    {"Remove a Customer", nullptr, remove_customer},
    {nullptr, nullptr, nullptr},
};

const menu_item transaction_menu[] = {
    {"Enter Transactions", nullptr, enter_transactions},
    {"Display Transactions", nullptr, display_transactions},
    {nullptr, nullptr, nullptr},
};

// Each item's first letter is its hot key: V, C and T here; A, E, D and R in the video and
// customer menus; E and D in the transaction menu.
const menu_item main_menu[] = {
    {"Videos", video_menu, nullptr},
    {"Customers", customer_menu, nullptr},
    {"Transactions", transaction_menu, nullptr},
    {nullptr, nullptr, nullptr},
};
