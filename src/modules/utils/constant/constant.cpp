// utils.constant: the content categories ("zones") of the platforms.
//
// Both classes are plain enum.Enum subclasses, built exactly as a class
// statement builds them: the enum metaclass prepares the class namespace, the
// members are assigned into it in definition order (a repeated value becomes
// an alias of the earlier member) and the metaclass creates the class.
#include <ravik/py.hpp>

#include <string>

namespace nb = nanobind;

namespace {

// Builds two Python enum classes from constant tables and publishes them as attributes of the
// module. Each table goes through the same template, which writes its rows into a class namespace
// and then creates the class; a small function passed with the table decides whether a value
// becomes a str or an int. The video table is read twice, once for the class documentation and
// once for the members, so a new row shows up in both. Row order matters in both readings: it sets
// the member order, decides which of two names with the same value is the real member, and places
// the documentation lines under their group.
struct TextZone {
    const char *name;
    const char *value;
};

// Categories of the tencent platform, valued by their Chinese names.
constexpr TextZone kTencentZones[] = {
    {"LIFESTYLE", "生活"},
    {"CUTE_KIDS", "萌娃"},
    {"MUSIC", "音乐"},
    {"KNOWLEDGE", "知识"},
    {"EMOTION", "情感"},
    {"TRAVEL_SCENERY", "旅行风景"},
    {"FASHION", "时尚"},
    {"FOOD", "美食"},
    {"LIFE_HACKS", "生活技巧"},
    {"DANCE", "舞蹈"},
    {"MOVIES_TV_SHOWS", "影视综艺"},
    {"SPORTS", "运动"},
    {"FUNNY", "搞笑"},
    {"CELEBRITIES", "明星名人"},
    {"NEWS_INFO", "新闻资讯"},
    {"GAMING", "游戏"},
    {"AUTOMOTIVE", "车"},
    {"ANIME", "二次元"},
    {"TALENT", "才艺"},
    {"CUTE_PETS", "萌宠"},
    {"INDUSTRY_MACHINERY_CONSTRUCTION", "机械"},
    {"ANIMALS", "动物"},
    {"PARENTING", "育儿"},
    {"TECHNOLOGY", "科技"},
};

// One row of the video table. Names must be unique, since an enum refuses a name that is assigned
// twice, whereas a repeated id is allowed and only adds another name for the earlier member.
struct VideoZone {
    const char *name;
    int id;
    // Labels need not be unique, so they cannot serve to find a member: "资讯" is used by
    // ANIME_INFORMATION, GUOCHUANG_INFORMATION and INFORMATION.
    const char *label;  // only in the class documentation, not in the value
    // Affects only the indentation in the documentation; the enum itself has no notion of groups.
    bool leader;        // leads its group (no group prefix)
};

// Video partitions, valued by their partition ids, in definition order.
constexpr VideoZone kVideoZones[] = {
    {"MAINPAGE", 0, "主页", true},

    {"ANIME", 13, "番剧", true},
    {"ANIME_SERIAL", 33, "连载中番剧", false},
    {"ANIME_FINISH", 32, "已完结番剧", false},
    {"ANIME_INFORMATION", 51, "资讯", false},
    {"ANIME_OFFICAL", 152, "官方延伸", false},

    {"MOVIE", 23, "电影", true},

    {"GUOCHUANG", 167, "国创", true},
    {"GUOCHUANG_CHINESE", 153, "国产动画", false},
    {"GUOCHUANG_ORIGINAL", 168, "国产原创相关", false},
    {"GUOCHUANG_PUPPETRY", 169, "布袋戏", false},
    {"GUOCHUANG_MOTIONCOMIC", 195, "动态漫·广播剧", false},
    {"GUOCHUANG_INFORMATION", 170, "资讯", false},

    {"TELEPLAY", 11, "电视剧", true},

    {"DOCUMENTARY", 177, "纪录片", true},

    {"DOUGA", 1, "动画", true},
    {"DOUGA_MAD", 24, "MAD·AMV", false},
    {"DOUGA_MMD", 25, "MMD·3D", false},
    {"DOUGA_VOICE", 47, "短片·手书·配音", false},
    {"DOUGA_GARAGE_KIT", 210, "手办·模玩", false},
    {"DOUGA_TOKUSATSU", 86, "特摄", false},
    {"DOUGA_ACGNTALKS", 253, "动漫杂谈", false},
    {"DOUGA_OTHER", 27, "综合", false},

    {"GAME", 4, "游戏", true},
    {"GAME_STAND_ALONE", 17, "单机游戏", false},
    {"GAME_ESPORTS", 171, "电子竞技", false},
    {"GAME_MOBILE", 172, "手机游戏", false},
    {"GAME_ONLINE", 65, "网络游戏", false},
    {"GAME_BOARD", 173, "桌游棋牌", false},
    {"GAME_GMV", 121, "GMV", false},
    {"GAME_MUSIC", 136, "音游", false},
    {"GAME_MUGEN", 19, "Mugen", false},

    {"KICHIKU", 119, "鬼畜", true},
    {"KICHIKU_GUIDE", 22, "鬼畜调教", false},
    {"KICHIKU_MAD", 26, "音MAD", false},
    {"KICHIKU_MANUAL_VOCALOID", 126, "人力VOCALOID", false},
    {"KICHIKU_THEATRE", 216, "鬼畜剧场", false},
    {"KICHIKU_COURSE", 127, "教程演示", false},

    {"MUSIC", 3, "音乐", true},
    {"MUSIC_ORIGINAL", 28, "原创音乐", false},
    {"MUSIC_COVER", 31, "翻唱", false},
    {"MUSIC_PERFORM", 59, "演奏", false},
    {"MUSIC_VOCALOID", 30, "VOCALOID·UTAU", false},
    {"MUSIC_LIVE", 29, "音乐现场", false},
    {"MUSIC_MV", 193, "MV", false},
    {"MUSIC_COMMENTARY", 243, "乐评盘点", false},
    {"MUSIC_TUTORIAL", 244, "音乐教学", false},
    {"MUSIC_OTHER", 130, "音乐综合", false},

    {"DANCE", 129, "舞蹈", true},
    {"DANCE_OTAKU", 20, "宅舞", false},
    {"DANCE_HIPHOP", 198, "街舞", false},
    {"DANCE_STAR", 199, "明星舞蹈", false},
    {"DANCE_CHINA", 200, "中国舞", false},
    {"DANCE_THREE_D", 154, "舞蹈综合", false},
    {"DANCE_DEMO", 156, "舞蹈教程", false},

    {"CINEPHILE", 181, "影视", true},
    {"CINEPHILE_CINECISM", 182, "影视杂谈", false},
    {"CINEPHILE_MONTAGE", 183, "影视剪辑", false},
    {"CINEPHILE_SHORTFILM", 85, "小剧场", false},
    {"CINEPHILE_TRAILER_INFO", 184, "预告·资讯", false},

    {"ENT", 5, "娱乐", true},
    {"ENT_VARIETY", 71, "综艺", false},
    {"ENT_TALKER", 241, "娱乐杂谈", false},
    {"ENT_FANS", 242, "粉丝创作", false},
    {"ENT_CELEBRITY", 137, "明星综合", false},

    {"KNOWLEDGE", 36, "知识", true},
    {"KNOWLEDGE_SCIENCE", 201, "科学科普", false},
    {"KNOWLEDGE_SOCIAL_SCIENCE", 124, "社科·法律·心理", false},
    {"KNOWLEDGE_HUMANITY_HISTORY", 228, "人文历史", false},
    {"KNOWLEDGE_BUSINESS", 207, "财经商业", false},
    {"KNOWLEDGE_CAMPUS", 208, "校园学习", false},
    {"KNOWLEDGE_CAREER", 209, "职业职场", false},
    {"KNOWLEDGE_DESIGN", 229, "设计·创意", false},
    {"KNOWLEDGE_SKILL", 122, "野生技能协会", false},

    {"TECH", 188, "科技", true},
    {"TECH_DIGITAL", 95, "数码", false},
    {"TECH_APPLICATION", 230, "软件应用", false},
    {"TECH_COMPUTER_TECH", 231, "计算机技术", false},
    {"TECH_INDUSTRY", 232, "科工机械", false},

    {"INFORMATION", 202, "资讯", true},
    {"INFORMATION_HOTSPOT", 203, "热点", false},
    {"INFORMATION_GLOBAL", 204, "环球", false},
    {"INFORMATION_SOCIAL", 205, "社会", false},
    {"INFORMATION_MULTIPLE", 206, "综合", false},

    {"FOOD", 211, "美食", true},
    {"FOOD_MAKE", 76, "美食制作", false},
    {"FOOD_DETECTIVE", 212, "美食侦探", false},
    {"FOOD_MEASUREMENT", 213, "美食测评", false},
    {"FOOD_RURAL", 214, "田园美食", false},
    {"FOOD_RECORD", 215, "美食记录", false},

    {"LIFE", 160, "生活", true},
    {"LIFE_FUNNY", 138, "搞笑", false},
    {"LIFE_TRAVEL", 250, "出行", false},
    {"LIFE_RURALLIFE", 251, "三农", false},
    {"LIFE_HOME", 239, "家居房产", false},
    {"LIFE_HANDMAKE", 161, "手工", false},
    {"LIFE_PAINTING", 162, "绘画", false},
    {"LIFE_DAILY", 21, "日常", false},

    {"CAR", 223, "汽车", true},
    {"CAR_RACING", 245, "赛车", false},
    {"CAR_MODIFIEDVEHICLE", 246, "改装玩车", false},
    {"CAR_NEWENERGYVEHICLE", 247, "新能源车", false},
    {"CAR_TOURINGCAR", 248, "房车", false},
    {"CAR_MOTORCYCLE", 240, "摩托车", false},
    {"CAR_STRATEGY", 227, "购车攻略", false},
    {"CAR_LIFE", 176, "汽车生活", false},

    {"FASHION", 155, "时尚", true},
    {"FASHION_MAKEUP", 157, "美妆护肤", false},
    {"FASHION_COS", 252, "仿妆cos", false},
    {"FASHION_CLOTHING", 158, "穿搭", false},
    {"FASHION_TREND", 159, "时尚潮流", false},

    {"SPORTS", 234, "运动", true},
    {"SPORTS_BASKETBALL", 235, "篮球", false},
    {"SPORTS_FOOTBALL", 249, "足球", false},
    {"SPORTS_AEROBICS", 164, "健身", false},
    {"SPORTS_ATHLETIC", 236, "竞技体育", false},
    {"SPORTS_CULTURE", 237, "运动文化", false},
    {"SPORTS_COMPREHENSIVE", 238, "运动综合", false},

    {"ANIMAL", 217, "动物圈", true},
    {"ANIMAL_CAT", 218, "喵星人", false},
    {"ANIMAL_DOG", 219, "汪星人", false},
    {"ANIMAL_PANDA", 220, "大熊猫", false},
    {"ANIMAL_WILD_ANIMAL", 221, "野生动物", false},
    {"ANIMAL_REPTILES", 222, "爬宠", false},
    {"ANIMAL_COMPOSITE", 75, "动物综合", false},

    // Holds the id of GAME_MUGEN, so the enum makes it an alias of that member.
    {"VLOG", 19, "VLOG", true},
};

// The documentation text of VideoZoneTypes: a title, then one line per name
// with its Chinese label, group members indented one level deeper.
std::string video_zone_doc() {
    std::string doc = "\n    所有分区枚举\n\n";
    // Grouping comes from position alone: a row that is not a leader is shown under the nearest
    // leader above it, so a new member has to be added inside its own group's block.
    for (const VideoZone &z : kVideoZones) {
        // ANIME gives "    - ANIME: 番剧" and ANIME_SERIAL gives "        - ANIME_SERIAL: 连载中番剧",
        // four and eight spaces deep.
        doc += z.leader ? "    - " : "        - ";
        doc += z.name;
        doc += ": ";
        doc += z.label;
        doc += '\n';
    }
    // Ends the text with the indentation that a docstring has when its closing quotes stand on a
    // line of their own.
    doc += "    ";
    return doc;
}

// Build `class <name>(enum.Enum)` with `doc` (None: no docstring) and the
// given (name, value) pairs assigned in order, as a class statement would.
template <typename Range, typename ValueOf>
nb::object make_enum(nb::handle module_name, const char *name, const char *doc,
                     const Range &members, ValueOf value_of) {
    // The bases must be a tuple even for a single class, as in any call of a metaclass.
    nb::object bases = nb::make_tuple(ravik::import("enum").attr("Enum"));
    ravik::ClassStatement statement(module_name, name, bases,
                                    doc ? nb::object(nb::str(doc)) : nb::none());
    nb::handle ns = statement.ns();
    // Each pair is assigned as an item of the prepared namespace, because the enum's namespace
    // type records member names as they are set and raises on a repeated one. With the video
    // table, GAME_MUGEN is set to 19 long before VLOG, so VideoZoneTypes(19) gives GAME_MUGEN and
    // iteration lists that member once. Moving VLOG above it would swap the two roles.
    for (const auto &member : members)
        ns[member.name] = value_of(member);
    // The members become real enum objects only here; until then the namespace holds plain str or
    // int values.
    return statement.create();
}

}  // namespace

RAVIK_MODULE(constant, m) {
    nb::object module_name = m.attr("__name__");

    // The attribute and the class name passed along must stay equal, since pickle finds a class by
    // its module and name. A lookup by value takes the Chinese text: TencentZoneTypes("音乐") is the
    // MUSIC member. The null pointer stands for no docstring.
    m.attr("TencentZoneTypes") = make_enum(
        module_name, "TencentZoneTypes", nullptr, kTencentZones,
        [](const TextZone &z) -> nb::object { return nb::str(z.value); });

    // Kept in a local variable so that the pointer from c_str() stays valid until make_enum has
    // made a Python string of it.
    const std::string doc = video_zone_doc();
    // The base is Enum and not IntEnum, so a member does not compare equal to its id and code that
    // needs the number has to read .value: VideoZoneTypes.GAME.value is 4, but VideoZoneTypes.GAME
    // == 4 is false. For the same reason MAINPAGE counts as true although its value is 0.
    m.attr("VideoZoneTypes") = make_enum(
        module_name, "VideoZoneTypes", doc.c_str(), kVideoZones,
        [](const VideoZone &z) -> nb::object { return nb::int_(z.id); });
}
