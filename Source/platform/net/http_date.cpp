/*
 * Turns the text of an HTTP date into a calendar record, or refuses it. ParseHttpDate moves one
 * DateScanner over the text from left to right; the cursor never goes back, so the small readers
 * must be called in the order of the form being read. The first word and the presence of a comma
 * after it choose among the three forms. Each branch fills the same local numbers, which are
 * range-checked together at the end, and the caller's record is written only after that.
 */
#include "platform/net/http_date.h"

#include <cstring>

namespace Platform {

namespace {

// A cursor over the text with the few readers the three forms need.
class DateScanner {
public:
    DateScanner(const char* text, size_t length) : m_p(text), m_end(text + length) {}

    bool AtEnd() const { return m_p == m_end; }
    void SkipSpaces() {
        while (m_p != m_end && *m_p == ' ') {
            ++m_p;
        }
    }
    // The cursor moves only on a match, so a refused character can still be tried as something
    // else; the choice of form by the comma depends on this.
    bool Accept(char ch) {
        if (m_p != m_end && *m_p == ch) {
            ++m_p;
            return true;
        }
        return false;
    }
    // Letters only; the word goes into word (lower case), cut at its size.
    size_t Word(char* word, size_t size) {
        size_t n = 0;
        while (m_p != m_end && IsLetter(*m_p)) {
            if (n + 1 < size) {
                word[n] = static_cast<char>(*m_p | 0x20);
            }
            // Letters that no longer fit are counted too, so the returned length tells a caller
            // that the word was cut.
            ++n;
            ++m_p;
        }
        word[n + 1 < size ? n : size - 1] = 0;
        return n;
    }
    // A decimal number of minDigits to maxDigits digits.
    bool Number(int minDigits, int maxDigits, int& value) {
        int digits = 0;
        value = 0;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9' && digits < maxDigits) {
            value = value * 10 + (*m_p - '0');
            ++digits;
            ++m_p;
        }
        // A further digit fails the read instead of being left behind: with limits 1 and 2, "6"
        // and "16" pass but "123" does not.
        return digits >= minDigits && !(m_p != m_end && *m_p >= '0' && *m_p <= '9');
    }

private:
    static bool IsLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

    const char* m_p;
    const char* m_end;
};

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kLongDays[7] = {"sunday",   "monday", "tuesday", "wednesday",
                                  "thursday", "friday", "saturday"};

// Expects lower case, as DateScanner::Word leaves it; 0 means no such month.
int MonthOf(const char* word) {
    for (int i = 0; i < 12; ++i) {
        if (std::strcmp(word, kMonths[i]) == 0) {
            return i + 1;
        }
    }
    return 0;
}

// A three-letter month name; month 1 to 12.
bool ReadMonth(DateScanner& s, int& month) {
    char word[8];
    // The length test uses the uncut length, so "November" fails here although its first three
    // letters match.
    return s.Word(word, sizeof word) == 3 && (month = MonthOf(word)) != 0;
}

bool IsDayName(const char* word, bool longForm) {
    for (int i = 0; i < 7; ++i) {
        if (std::strcmp(word, longForm ? kLongDays[i] : kDays[i]) == 0) {
            return true;
        }
    }
    return false;
}

bool IsLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table.
int DaysInMonth(int year, int month) {
    static const int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDaysIn[month - 1];
}

// Day of the week of a Gregorian date (0 Sunday), Sakamoto's method.
int DayOfWeek(int year, int month, int day) {
    static const int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so that a leap day affects only the dates
    // after it.
    if (month < 3) {
        year -= 1;
    }
    // For 6 November 1994: 1994 + 498 - 19 + 4 + 2 + 6 = 2485, which 7 divides evenly, so 0, a
    // Sunday.
    return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

// "hh:mm:ss"
bool ReadTime(DateScanner& s, int& hour, int& minute, int& second) {
    return s.Number(2, 2, hour) && s.Accept(':') && s.Number(2, 2, minute) && s.Accept(':') &&
           s.Number(2, 2, second);
}

// Only GMT is accepted, in either case, and nothing but spaces may follow it.
bool ReadZone(DateScanner& s) {
    char word[8];
    s.SkipSpaces();
    if (s.Word(word, sizeof word) != 3 || std::strcmp(word, "gmt") != 0) {
        return false;
    }
    s.SkipSpaces();
    return s.AtEnd();
}

}  // namespace

bool ParseHttpDate(const char* text, size_t length, HttpDate& date) {
    if (text == nullptr) {
        return false;
    }
    DateScanner s(text, length);
    char word[16];
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    s.SkipSpaces();
    size_t nameLength = s.Word(word, sizeof word);
    // Empty text ends here with length 0; a word too long for the buffer is refused before its cut
    // text is compared.
    if (nameLength == 0 || nameLength >= sizeof word) {
        return false;
    }
    if (s.Accept(',')) {
        s.SkipSpaces();
        if (nameLength == 3 && IsDayName(word, false)) {
            // Sun, 06 Nov 1994 08:49:37 GMT
            if (!s.Number(1, 2, day) || !s.Accept(' ')) {
                return false;
            }
            s.SkipSpaces();
            if (!ReadMonth(s, month) || !s.Accept(' ')) {
                return false;
            }
            s.SkipSpaces();
            if (!s.Number(4, 4, year) || !s.Accept(' ')) {
                return false;
            }
        } else if (IsDayName(word, true)) {
            // Sunday, 06-Nov-94 08:49:37 GMT
            int shortYear = 0;
            if (!s.Number(2, 2, day) || !s.Accept('-') || !ReadMonth(s, month) || !s.Accept('-') ||
                !s.Number(2, 2, shortYear) || !s.Accept(' ')) {
                return false;
            }
            // 94 gives 1994, 70 gives 1970 and 69 gives 2069.
            year = shortYear >= 70 ? 1900 + shortYear : 2000 + shortYear;
        } else {
            return false;
        }
        s.SkipSpaces();
        if (!ReadTime(s, hour, minute, second) || !ReadZone(s)) {
            return false;
        }
    } else {
        // Sun Nov  6 08:49:37 1994
        if (nameLength != 3 || !IsDayName(word, false) || !s.Accept(' ')) {
            return false;
        }
        s.SkipSpaces();
        if (!ReadMonth(s, month) || !s.Accept(' ')) {
            return false;
        }
        s.SkipSpaces();
        // The spaces before the day are already skipped, so a one-digit day padded with a second
        // space reads like a two-digit one.
        if (!s.Number(1, 2, day) || !s.Accept(' ')) {
            return false;
        }
        s.SkipSpaces();
        if (!ReadTime(s, hour, minute, second) || !s.Accept(' ')) {
            return false;
        }
        s.SkipSpaces();
        if (!s.Number(4, 4, year)) {
            return false;
        }
        s.SkipSpaces();
        if (!s.AtEnd()) {
            return false;
        }
    }
    // The month needs no check, because ReadMonth let only 1 to 12 through, and this also keeps
    // the DaysInMonth lookup in range. Lower bounds for the time are not needed either, as Number
    // takes no sign.
    if (year < 1601 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    date.year = static_cast<uint16_t>(year);
    date.month = static_cast<uint16_t>(month);
    date.dayOfWeek = static_cast<uint16_t>(DayOfWeek(year, month, day));
    date.day = static_cast<uint16_t>(day);
    date.hour = static_cast<uint16_t>(hour);
    date.minute = static_cast<uint16_t>(minute);
    date.second = static_cast<uint16_t>(second);
    date.millisecond = 0;
    return true;
}

}  // namespace Platform
