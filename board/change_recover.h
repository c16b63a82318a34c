// The next start's repair of a report cut short: a run stopped before its
// footer (killed, or the system gone down) has in the log the rows of
// every block it finished, and in the journal a line for every record it
// may have changed. A run or an undo that is about to append to the log
// finds such a report first and makes it whole.
#pragma once

namespace kxboard {

// With the log open (open_report), the journal held and the user base open
// (for the records the journal names): when the log's last report has no
// footer, appends, from the journal's last run not marked ended or undone,
// the rows the log lacks of the records that are as the run left them,
// each marked "(recovered)"; then a line telling the stop the log did not
// see, and the footer; the journal then marks that run ended. Nothing
// while the last report is whole. The rows are appended only when the
// report's own rows are, in order, among the run's: a report that is not
// that run's only gets its stop line and footer.
void recover_report();

}  // namespace kxboard
