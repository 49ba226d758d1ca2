/*
 * Turns a PC/SC code into its fixed English description by looking it up in two constant tables,
 * one for each contiguous range of codes. The index is the code minus the first code of its range,
 * so each table entry must stay in the same order as the codes it stands for. Any code outside
 * both ranges, including the gap between them, gets the entry of scard::f_unknown_error instead.
 * All returned views point into string literals, so they stay valid for the program's whole life.
 */
#include "eid/scard_texts.h"

#include <array>

namespace vellum::core::eid {

namespace {

// Descriptions of 0x80100001..0x80100031, then of 0x80100065..0x80100072.
constexpr std::array<std::string_view, 49> scard_texts_low = {
    "An internal consistency check failed",
    "The action was cancelled by an SCardCancel request",
    "The supplied handle was invalid",
    "One or more of the supplied parameters could not be properly interpreted",
    "Registry startup information is missing or invalid",
    "Not enough memory available to complete this command",
    "An internal consistency timer has expired",
    "The data buffer to receive returned data is too small for the returned data",
    "The specified reader name is not recognized",
    "The user-specified timeout value has expired",
    "The smart card cannot be accessed because of other connections outstanding",
    "The operation requires a Smart Card, but no Smart Card is currently in the device",
    "The specified smart card name is not recognized",
    "The system could not dispose of the media in the requested manner",
    "The requested protocols are incompatible with the protocol currently in use with the smart card",
    "The reader or smart card is not ready to accept commands",
    "One or more of the supplied parameters values could not be properly interpreted",
    "The action was cancelled by the system, presumably to log off or shut down",
    "An internal communications error has been detected",
    "An internal error has been detected, but the source is unknown",
    "An ATR obtained from the registry is not a valid ATR string",
    "An attempt was made to end a non-existent transaction",
    "The specified reader is not currently available for use",
    "The operation has been aborted to allow the server application to exit",
    "The PCI Receive buffer was too small",
    "The reader driver does not meet minimal requirements for support",
    "The reader driver did not produce a unique reader name",
    "The smart card does not meet minimal requirements for support",
    "The Smart card resource manager is not running",
    "The Smart card resource manager has shut down",
    "An unexpected card error has occurred",
    "No Primary Provider can be found for the smart card",
    "The requested order of object creation is not supported",
    "This smart card does not support the requested feature",
    "The identified directory does not exist in the smart card",
    "The identified file does not exist in the smart card",
    "The supplied path does not represent a smart card directory",
    "The supplied path does not represent a smart card file",
    "Access is denied to this file",
    "The smart card does not have enough memory to store the information",
    "There was an error trying to set the smart card file object pointer",
    "The supplied PIN is incorrect",
    "An unrecognized error code was returned from a layered component",
    "The requested certificate does not exist",
    "The requested certificate could not be obtained",
    "Cannot find a smart card reader",
    "A communications error with the smart card has been detected",
    "The requested key container does not exist on the smart card",
    "The Smart card resource manager is too busy to complete this operation",
};

// Each entry is indexed by code minus 0x80100065, which covers 14 codes and matches the size. For
// example, 0x80100069 gives index 4, "The smart card has been removed…".
constexpr std::array<std::string_view, 14> scard_texts_high = {
    "The reader cannot communicate with the smart card, due to ATR configuration conflicts",
    "The smart card is not responding to a reset",
    "Power has been removed from the smart card, so that further communication is not possible",
    "The smart card has been reset, so any shared state information is invalid",
    "The smart card has been removed, so that further communication is not possible",
    "Access was denied because of a security violation",
    "The card cannot be accessed because the wrong PIN was presented",
    "The card cannot be accessed because the maximum number of PIN entry attempts has been reached",
    "The end of the smart card file has been reached",
    "The action was cancelled by the user",
    "No PIN was presented to the smart card",
    "The requested item could not be found in the cache",
    "The requested cache item is too old and was deleted from the cache",
    "The new cache item exceeds the maximum per-item size defined for the cache",
};

} // namespace

// The lookup never allocates or throws. It returns a view of static storage, so callers such as
// the card read errors can format it without copying. A code in neither range never indexes past a
// table.
std::string_view scard_error_text(ScardCode code) noexcept
{
    // Both bounds are checked so that the subtraction cannot wrap. For example, 0x80100003 gives
    // index 2, "The supplied handle was invalid", and 0x80100031 gives index 48, the last entry of
    // the 49.
    if (code >= 0x80100001 && code <= 0x80100031)
        return scard_texts_low[code - 0x80100001];
    // Codes 0x80100032 to 0x80100064 pass neither test and fall through to the fallback below.
    if (code >= 0x80100065 && code <= 0x80100072)
        return scard_texts_high[code - 0x80100065];
    // The fallback indexes the low table with scard::f_unknown_error, so that constant must lie in
    // the low range for the index to stay within the 49 entries.
    return scard_texts_low[scard::f_unknown_error - 0x80100001];
}

} // namespace vellum::core::eid
