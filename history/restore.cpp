/*
 * Builds the block a restore sends. PlanRestore starts from the connected sensor's settings and
 * copies the recorded bytes over them: all of them, or only those IsSensorsOwnByte leaves out. It
 * then compares each field with what HeldByControls makes of that block and lists every field that
 * would change.
 */
#include "history/restore.h"

namespace kimbx {

bool IsCalibrationByte(int index) {
    // What a settings file does not carry: bytes 0-7 (reference values, reserved words) and
    // 18-22 (potentiometers, temperature reference).
    return !((index >= 8 && index <= 17) || index == 23);
}

bool IsSensorsOwnByte(int index) {
    return IsCalibrationByte(index) || index == 23;
}

RestorePlan PlanRestore(const HistoryRecord& record, const RestoreTarget& target,
                        bool withCalibration) {
    // The plan comes back with hasSettings false and an all-zero block when the record holds no
    // complete, in-range settings.
    RestorePlan plan;
    ParameterBlock recorded{};
    const HistoryFields* fields = HasSettings(record);
    if (!fields || !BlockFromFields(*fields, recorded)) return plan;
    plan.hasSettings = true;
    plan.otherSensor = record.sensor != target.sensor;
    plan.firmwareDiffers =
        !record.firmware.empty() && !target.firmware.empty() && record.firmware != target.firmware;
    // On the same sensor, or with the calibration asked for, every byte comes from the record;
    // otherwise only bytes 8 to 17 do.
    const bool whole = !plan.otherSensor || withCalibration;
    plan.block = target.settings;
    for (int i = 0; i < static_cast<int>(recorded.size()); ++i)
        if (whole || !IsSensorsOwnByte(i))
            plan.block[static_cast<std::size_t>(i)] = recorded[static_cast<std::size_t>(i)];
    const ParameterBlock held = HeldByControls(plan.block);
    for (const NamedField& f : BlockFields()) {
        if (!whole && IsSensorsOwnByte(f.offset)) continue; // the sensor's own, as it is
        const int given = FieldValue(plan.block.data(), f), taken = FieldValue(held.data(), f);
        if (given != taken) plan.unheld.push_back({f.name, given, taken});
    }
    return plan;
}

} // namespace kimbx
