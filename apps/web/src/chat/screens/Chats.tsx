// The chats section: the chat list beside the open chat.
import { useParams } from "react-router";
import { ChatList } from "./ChatList";
import { ChatView } from "./ChatView";
import "./chats.css";

export function ChatsScreen() {
  const { id } = useParams();
  return (
    <div className="chats">
      <ChatList openId={id ?? null} />
      {id ? <ChatView key={id} chatId={id} /> : <div className="chat-empty">Choose a chat to start messaging.</div>}
    </div>
  );
}
