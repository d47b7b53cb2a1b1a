// The chats section: the chat list beside the open chat.
import { useParams } from "react-router";
import { ChatBoundary } from "../../app/ErrorScreens";
import { ChatList } from "./ChatList";
import { ChatView } from "./ChatView";
import "./chats.css";

export function ChatsScreen() {
  const { id } = useParams();
  return (
    <div className="chats">
      <ChatList openId={id ?? null} />
      {id ? (
        // A chat that cannot draw fails alone: the list beside it stays, and another chat opens.
        <ChatBoundary key={id}>
          <ChatView chatId={id} />
        </ChatBoundary>
      ) : (
        <div className="chat-empty">Choose a chat to start messaging.</div>
      )}
    </div>
  );
}
