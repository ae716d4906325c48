/*
 * Converts the fixed program keys to text on first use.
 */
#include "korbal_events/program_ids.hpp"

namespace korbal::common {

const ProgramIdTexts& program_id_texts() {
  // Static because the returned struct holds views of these texts.
  static const sdk::PubkeyText bridge = BRIDGE_PROGRAM_ID.to_text();
  static const sdk::PubkeyText minter = P_MINTER_PROGRAM_ID.to_text();
  static const sdk::PubkeyText deposit = DEPOSIT_ADDRESSES_PROGRAM_ID.to_text();
  static const ProgramIdTexts texts{bridge.view(), minter.view(), deposit.view()};
  return texts;
}

}  // namespace korbal::common
