// The emoji the composer offers by shortcode.
export const EMOJI: readonly (readonly [string, string])[] = [
  ["smile", "😄"], ["smiley", "😃"], ["grin", "😁"], ["joy", "😂"], ["rofl", "🤣"], ["slightly_smiling_face", "🙂"],
  ["wink", "😉"], ["blush", "😊"], ["heart_eyes", "😍"], ["kissing_heart", "😘"], ["thinking", "🤔"], ["neutral_face", "😐"],
  ["expressionless", "😑"], ["roll_eyes", "🙄"], ["smirk", "😏"], ["relieved", "😌"], ["sleeping", "😴"], ["sunglasses", "😎"],
  ["confused", "😕"], ["worried", "😟"], ["cry", "😢"], ["sob", "😭"], ["angry", "😠"], ["rage", "😡"], ["scream", "😱"],
  ["flushed", "😳"], ["hugs", "🤗"], ["shushing_face", "🤫"], ["zipper_mouth_face", "🤐"], ["upside_down_face", "🙃"],
  ["thumbsup", "👍"], ["+1", "👍"], ["thumbsdown", "👎"], ["-1", "👎"], ["clap", "👏"], ["wave", "👋"], ["pray", "🙏"],
  ["ok_hand", "👌"], ["muscle", "💪"], ["raised_hands", "🙌"], ["point_up", "☝️"], ["v", "✌️"], ["eyes", "👀"],
  ["heart", "❤️"], ["broken_heart", "💔"], ["sparkling_heart", "💖"], ["fire", "🔥"], ["star", "⭐"], ["sparkles", "✨"],
  ["tada", "🎉"], ["confetti_ball", "🎊"], ["gift", "🎁"], ["birthday", "🎂"], ["coffee", "☕"], ["beer", "🍺"], ["pizza", "🍕"],
  ["rocket", "🚀"], ["warning", "⚠️"], ["white_check_mark", "✅"], ["x", "❌"], ["question", "❓"], ["exclamation", "❗"],
  ["100", "💯"], ["bulb", "💡"], ["memo", "📝"], ["calendar", "📅"], ["lock", "🔒"], ["key", "🔑"], ["bell", "🔔"],
  ["sun", "☀️"], ["cloud", "☁️"], ["rain_cloud", "🌧️"], ["snowflake", "❄️"], ["rainbow", "🌈"], ["dog", "🐶"], ["cat", "🐱"],
];
