// The question mark as the tests expect it: its lit rows by column, written
// out on its own, not taken from the firmware's table.
#pragma once

#include <map>
#include <vector>

namespace scenario {

inline const std::map<unsigned, std::vector<unsigned>> QUESTION_MARK = {
    {19, {5, 6, 7, 8, 9}}, {18, {4, 5, 6, 7, 8, 9, 10}}, {17, {3, 4, 5, 9, 10, 11}}, {16, {2, 3, 4, 10, 11, 12}},
    {15, {2, 3, 11, 12}},  {14, {11, 12}},               {13, {11, 12}},             {12, {10, 11, 12}},
    {11, {9, 10, 11}},     {10, {7, 8, 9, 10}},          {9, {6, 7, 8, 9}},          {8, {6, 7}},
    {7, {6, 7}},           {6, {6, 7}},                  {5, {6, 7}},                {3, {6, 7}},
    {2, {6, 7}},
};

}  // namespace scenario
