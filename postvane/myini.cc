// myini - the settings keyword table; see myini.h.
#include "myini.h"

// Keep this order in step with the kIni* indices in myini.h.
const char *ini_identifiers[kIniCount + 1] = {
    "work",          // kIniWork
    "store_fields",  // kIniStoreFields
    "to",            // kIniTo
    "cc",            // kIniCc
    "bounce",        // kIniBounce
    "from_field",    // kIniFromField
    "subject",       // kIniSubject
    "required",      // kIniRequired
    "host",          // kIniHost
    "max_body",         // kIniMaxBody
    "origins",          // kIniOrigins
    "redirect_sent",    // kIniRedirectSent
    "redirect_failed",  // kIniRedirectFailed
    "honeypot",          // kIniHoneypot
    "origins_required",  // kIniOriginsRequired
    "rate_limit",        // kIniRateLimit
    "rate_limit_total",  // kIniRateLimitTotal
    "challenge",         // kIniChallenge
    "challenge_max",     // kIniChallengeMax
    "challenge_expire",  // kIniChallengeExpire
    "smtp_timeout",      // kIniSmtpTimeout
    "show_details",      // kIniShowDetails
    "sender",            // kIniSender
    "helo",              // kIniHelo
    "smtp_tls",            // kIniSmtpTls
    "smtp_ca_file",        // kIniSmtpCaFile
    "smtp_user",           // kIniSmtpUser
    "smtp_password_file",  // kIniSmtpPasswordFile
    "queue",               // kIniQueue
    "queue_max_age",       // kIniQueueMaxAge
    nullptr,
};
