#include "Util/NoticeCenter.h"

namespace toolkit {

NoticeCenter &NoticeCenter::Instance() {
    // Deliberately never destroyed, like the pools.
    static auto *s_instance = new std::shared_ptr<NoticeCenter>(new NoticeCenter());
    return **s_instance;
}

} // namespace toolkit
